/*
 * Sends HTTP requests through libcurl. Each `Session` pairs one multi handle with one easy handle.
 * `perform` validates the URL and headers and configures the easy handle. It then drives the
 * transfer with a stall-based time-out and turns each failure into a `RequestFailure` with a
 * requests-style message. The header and body callbacks fill a shared `Transfer` record. `send`
 * uses a throwaway session. `PooledClient` keeps finished sessions idle so that later requests
 * reuse their connections.
 */
#include "veltrix_tester/core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::http {
namespace {

// Longest single wait inside the transfer loop; bounds how late a time-out is noticed.
constexpr int kPollMillis = 20;

// Both `Session` and `PooledClient` call this, so libcurl's global setup runs exactly once, before
// the first handle is created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only the bytes 'A' to 'Z' change; every other byte passes through, so the result does not depend
// on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Used only when the status line carried no reason phrase; a code not listed gives an empty
// reason.
std::string standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Checks the address before anything is sent, with the wording users know from Python's
// requests library.
void check_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    throw RequestFailure("Invalid URL " + text::quoted_literal(url) +
                         ": No scheme supplied. Perhaps you meant https://" + url + "?");
  }
  const std::string scheme = lower_ascii(std::string_view(url).substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    throw RequestFailure("No connection adapters were found for " + text::quoted_literal(url));
  }
  const std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, host_end);
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host[0] == ':') {
    throw RequestFailure("Invalid URL " + text::quoted_literal(url) + ": No host supplied");
  }
}

void check_header(const std::string& name, const std::string& value) {
  // The explicit count of 6 makes the embedded '\0' part of the set; without it the set would end
  // at that byte.
  const bool bad_name = name.empty() || name.find_first_of(":\r\n\0 \t", 0, 6) != std::string::npos;
  // Likewise, the count of 3 includes '\0'; a value may not start with a blank either.
  const bool bad_value = value.find_first_of("\r\n\0", 0, 3) != std::string::npos ||
                         (!value.empty() && (value[0] == ' ' || value[0] == '\t'));
  if (bad_name) {
    throw RequestFailure("Invalid header name " + text::quoted_literal(name));
  }
  if (bad_value) {
    throw RequestFailure(
        "Invalid leading whitespace, reserved character(s), or return character(s) in header "
        "value for " +
        text::quoted_literal(name));
  }
}

// The body and header callbacks share this record through their user pointer.
struct Transfer {
  Response response;
  bool oversized = false;
  bool saw_status_line = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Returning less than `n` makes libcurl abort the transfer; `oversized` lets `perform` report
  // the size limit instead of a generic write error.
  if (transfer->response.body.size() + n > kMaxBodyBytes) {
    transfer->oversized = true;
    return 0;
  }
  transfer->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // For "HTTP/1.1 200 OK" the reason is "OK"; "HTTP/2 200" has no second space, so the reason
  // stays empty and is filled in later from `standard_reason`.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (for instance after "100 Continue") starts a new header block.
    transfer->response.headers.clear();
    transfer->response.reason.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) transfer->response.reason = line.substr(second + 1);
    transfer->saw_status_line = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Reporting every byte as consumed lets the transfer continue.
  return n;
}

std::string host_of(const std::string& url) {
  const auto start = url.find("://");
  const std::string_view rest =
      start == std::string::npos ? std::string_view(url) : std::string_view(url).substr(start + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// One libcurl multi handle with one easy handle. The multi handle owns the connection cache,
// so a session that is reused reuses its connections. Not thread-safe: one request at a time.
class PooledClient::Session {
 public:
  Session() {
    global_init();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) throw RequestFailure("cannot initialise libcurl");
  }
  ~Session() {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Response perform(const Request& request) {
    check_url(request.url);
    for (const auto& [name, value] : request.headers) check_header(name, value);

    // Clears the options of the previous request on the reused handle; the connections cached by
    // the session are kept.
    curl_easy_reset(easy_);
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Owning the list from here on frees it even when a later step throws.
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    curl_slist* raw_list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
      // header.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      raw_list = curl_slist_append(raw_list, line.c_str());
    }
    // libcurl would otherwise wait for "100 Continue" before sending larger bodies, and label
    // a body without a content type as a form.
    raw_list = curl_slist_append(raw_list, "Expect:");
    const bool has_content_type = std::any_of(
        request.headers.begin(), request.headers.end(),
        [](const auto& header) { return same_header_name(header.first, "Content-Type"); });
    // Added only when the caller set no Content-Type under any spelling of its case.
    if (!has_content_type) raw_list = curl_slist_append(raw_list, "Content-Type:");
    header_list.reset(raw_list);

    // A non-finite, zero or negative time-out becomes 0, which means no limit below.
    const double timeout = std::isfinite(request.timeout_seconds) && request.timeout_seconds > 0
                               ? request.timeout_seconds
                               : 0.0;
    // Rounding up keeps a tiny positive time-out from becoming 0: 0.0015 s gives 1.5 ms, which
    // becomes 2 ms.
    const long timeout_ms = static_cast<long>(std::ceil(timeout * 1000.0));

    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // Stops libcurl from using signals, which matters when requests run on several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Requests to loopback addresses skip any proxy taken from the environment.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
    if (timeout_ms > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // Every method other than GET sends the body as POST data; for "PUT" and others the custom
    // request only replaces the method word.
    if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // The body is sent from the request's own buffer, which stays alive because the transfer
      // finishes before `perform` returns.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }

    // The easy handle joins the multi handle only for this transfer and is removed afterwards, so
    // the next request can reset it.
    curl_multi_add_handle(multi_, easy_);
    const CURLcode code = run_transfer(timeout_ms, transfer);
    curl_multi_remove_handle(multi_, easy_);

    // No connect time and no status line mean the connection was never made, which gives the
    // connect-time-out message; any other time-out reads as a read time-out. Both show the
    // time-out as the caller gave it.
    if (code == CURLE_OPERATION_TIMEDOUT) {
      long connected = 0;
      curl_off_t connect_time = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
      connected = connect_time > 0 ? 1 : 0;
      if (connected == 0 && !transfer.saw_status_line) {
        throw RequestFailure(
            "Connection to " + host_of(request.url) +
            " timed out. (connect timeout=" + text::plain_text(request.timeout_seconds) + ")");
      }
      throw RequestFailure(
          "Read timed out. (read timeout=" + text::plain_text(request.timeout_seconds) + ")");
    }
    // Checked before the generic failure, because the abort in `on_body` also comes back as an
    // error code.
    if (transfer.oversized) {
      throw RequestFailure("Response body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    if (code != CURLE_OK) {
      // libcurl's detailed error text is preferred over the generic text for the code.
      const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      const bool tls = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                       code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CACERT_BADFILE;
      throw RequestFailure((tls ? "SSL error: " : "Connection error: ") + detail);
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // Fills the reason from the table when the status line had none.
    if (transfer.response.reason.empty()) transfer.response.reason = standard_reason(status);
    return std::move(transfer.response);
  }

 private:
  // Drives the transfer; fails it with CURLE_OPERATION_TIMEDOUT when no byte moves for longer
  // than the time-out.
  CURLcode run_transfer(long timeout_ms, Transfer&) {
    using Clock = std::chrono::steady_clock;
    // `last_bytes` starts at -1, so the first pass always counts as progress. With a 5000 ms
    // time-out, the transfer fails once the byte count stays the same for 5000 ms; any change
    // restarts the wait.
    auto last_progress = Clock::now();
    curl_off_t last_bytes = -1;
    for (;;) {
      int running = 0;
      // A failure of the multi interface itself is reported as CURLE_FAILED_INIT.
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_FAILED_INIT;
      if (running == 0) break;
      const curl_off_t bytes = transferred_bytes();
      const auto now = Clock::now();
      if (bytes != last_bytes) {
        last_bytes = bytes;
        last_progress = now;
      } else if (timeout_ms > 0 &&
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress)
                         .count() >= timeout_ms) {
        return CURLE_OPERATION_TIMEDOUT;
      }
      // Each wait lasts at most kPollMillis, so a stall is noticed at most about 20 ms late.
      curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
    int queued = 0;
    // After the transfer stops, its own completion message gives the outcome; with no such message
    // the result is CURLE_OK.
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        return message->data.result;
      }
    }
    return CURLE_OK;
  }

  // Header bytes are counted too, so a slow stream of headers still counts as progress.
  curl_off_t transferred_bytes() const {
    curl_off_t down = 0;
    curl_off_t up = 0;
    long header = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &header);
    return down + up + header;
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// Compares names regardless of ASCII case and returns the first match in arrival order.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_header_name(key, name)) return value;
  }
  return std::nullopt;
}

// Comparing sizes first avoids building lower-cased copies for names that cannot match.
bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// Each call makes a new session, so no connection is reused between calls.
Response send(const Request& request) {
  PooledClient::Session session;
  return session.perform(request);
}

// Only 4xx and 5xx throw; 1xx, 2xx and 3xx return normally.
void raise_for_status(const Response& response, const std::string& url) {
  if (response.status >= 400 && response.status < 500) {
    throw RequestFailure(std::to_string(response.status) + " Client Error: " + response.reason +
                         " for url: " + url);
  }
  if (response.status >= 500 && response.status < 600) {
    throw RequestFailure(std::to_string(response.status) + " Server Error: " + response.reason +
                         " for url: " + url);
  }
}

// Throws for 3xx only; the Location value shown is cut to 500 code points.
void raise_for_redirect(const Response& response, const std::string& url) {
  if (response.status < 300 || response.status >= 400) return;
  std::string message = std::to_string(response.status) + " Redirect: " + response.reason +
                        " for url: " + url + "; redirects are not followed";
  if (const auto location = response.header("Location"); location && !location->empty()) {
    constexpr std::size_t kMaxShownLocation = 500;
    message +=
        " (Location: " + std::string(text::code_point_prefix(*location, kMaxShownLocation)) + ")";
  }
  throw RequestFailure(message);
}

PooledClient::PooledClient() { global_init(); }
PooledClient::~PooledClient() = default;

// An idle session is taken under the lock, but the request runs outside it, so concurrent calls
// proceed in parallel on separate sessions. A session is created when none is idle. If `perform`
// throws, the session is destroyed instead of being returned to the pool.
Response PooledClient::send(const Request& request) {
  std::unique_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      session = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!session) session = std::make_unique<Session>();
  Response response = session->perform(request);
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(session));
  return response;
}

}  // namespace veltrix_tester::http
