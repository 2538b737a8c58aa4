// HTTP over libcurl.
//
// `send` makes one request on a connection of its own, which is what service turns need: no
// connection or session carries over between calls. `PooledClient` keeps connections alive
// between requests and may be shared by any number of threads; model calls use it.
//
// Time-outs bound the connection attempt and every wait for data (the request making no
// progress for that long), not the whole exchange. TLS certificates are verified unless the
// request says otherwise. Redirects are never followed: a 3xx reply is returned as it is. Loopback
// addresses never go through a proxy. No request is retried. Every transport failure is a
// RequestFailure whose message says what went wrong.
#ifndef VELTRIX_TESTER_CORE_HTTP_H_
#define VELTRIX_TESTER_CORE_HTTP_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrix_tester::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest reply body accepted; a larger one is a request failure rather than unbounded memory.
inline constexpr std::size_t kMaxBodyBytes = 256u << 20;

struct Request {
  std::string method = "POST";  // "POST" or "GET" (any other is sent as a custom method)
  std::string url;
  Headers headers;  // sent in order, as given
  std::string body;
  double timeout_seconds = 60.0;
  bool verify_tls = true;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, or the standard one
  Headers headers;     // the reply's headers in order
  std::string body;

  // The value of the first header of that name (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` on a new connection and returns the reply, whatever its status. Throws
// RequestFailure for an unusable address ("Invalid URL '': No scheme supplied. ..."), an
// invalid header, a refused or broken connection, a TLS failure, a time-out ("Read timed out.
// (read timeout=1.5)") or an oversized reply.
Response send(const Request& request);

// Throws RequestFailure for a client or server error status (400 to 599), worded
// "404 Client Error: Not Found for url: <url>".
void raise_for_status(const Response& response, const std::string& url);

// Throws RequestFailure for a redirect status (300 to 399), which is never followed, worded
// "302 Redirect: Found for url: <url>; redirects are not followed (Location: <target>)" (the
// Location part only when the reply names one).
void raise_for_redirect(const Response& response, const std::string& url);

// Case-insensitive comparison of header names.
bool same_header_name(std::string_view a, std::string_view b);

// Keeps connections alive between requests; thread-safe. Each request borrows an idle
// session (a connection cache) or makes a new one, and returns it afterwards.
class PooledClient {
 public:
  PooledClient();
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  // As `send`, but may reuse a kept-alive connection.
  Response send(const Request& request);

  class Session;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> idle_;
};

}  // namespace veltrix_tester::http

#endif  // VELTRIX_TESTER_CORE_HTTP_H_
