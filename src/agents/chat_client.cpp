#include "agents/chat_client.h"

#include <utility>
#include <vector>

#include "agents/api_error.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/core/visible_text.h"

namespace agents {
namespace {

namespace http = veltrix_tester::http;
namespace text = veltrix_tester::text;

// Longest part of an error reply quoted in an error message, in characters.
constexpr std::size_t kMaxQuotedBody = 500;
// Keys at least this long are also hidden in part: no run of this many of their characters
// may appear in a message.
constexpr std::size_t kMinKeyFragment = 8;

// `text` cut to kMaxQuotedBody characters, with "..." when it was longer.
std::string shortened(std::string text) {
  if (text::code_point_count(text) <= kMaxQuotedBody) return text;
  return std::string(text::code_point_prefix(text, kMaxQuotedBody)) + "...";
}

// `text` with every occurrence of `key` replaced by "***".
std::string without_key(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// Every text inside `value`, member names included, without the key. Walks with a stack of its
// own.
void remove_key_from(Json& value, const std::string& key) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      auto& content = current->get_ref<std::string&>();
      if (content.find(key) != std::string::npos) content = without_key(content, key);
    } else if (current->is_object()) {
      bool key_in_names = false;
      for (const auto& item : current->items()) {
        key_in_names = key_in_names || item.key().find(key) != std::string::npos;
      }
      if (key_in_names) {
        Json renamed = Json::object();
        for (auto& item : current->items()) {
          renamed[without_key(item.key(), key)] = std::move(item.value());
        }
        *current = std::move(renamed);
      }
      for (auto& item : *current) pending.push_back(&item);
    } else if (current->is_array()) {
      for (auto& item : *current) pending.push_back(&item);
    }
  }
}

// The reply body as an error message shows it, with the key removed before anything else
// happens to the text: a JSON body in its literal form, any other body in its visible form,
// shortened to kMaxQuotedBody characters.
std::string quoted_body(const std::string& body, const std::string& key) {
  const std::string raw = without_key(body, key);
  std::string shown;
  try {
    Json value = veltrix_tester::json::parse(raw);
    if (!key.empty()) remove_key_from(value, key);  // also where the body escaped it
    shown = text::literal_form(value);
  } catch (const veltrix_tester::DecodingError&) {
    shown = text::visible_form(text::trim(raw));
  }
  return shortened(std::move(shown));
}

}  // namespace

std::string percent_encode(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

ChatCompletionsClient::ChatCompletionsClient(std::string api_key, std::string auth_header,
                                             std::string auth_value, double timeout_seconds)
    : api_key_(std::move(api_key)),
      auth_header_(std::move(auth_header)),
      auth_value_(std::move(auth_value)),
      timeout_seconds_(timeout_seconds) {}

std::string ChatCompletionsClient::redact(std::string message) const {
  message = without_key(std::move(message), api_key_);
  const std::string& key = api_key_;
  if (key.size() < kMinKeyFragment) return message;
  // Mask every run of kMinKeyFragment or more bytes that is also a run of the key (a key cut
  // short by a service or a parser's excerpt): run[j] is the length of the common run ending at
  // the current byte of the message and byte j of the key.
  std::vector<bool> masked(message.size(), false);
  std::vector<std::size_t> run(key.size() + 1, 0);
  std::vector<std::size_t> previous(key.size() + 1, 0);
  for (std::size_t i = 0; i < message.size(); ++i) {
    for (std::size_t j = 1; j <= key.size(); ++j) {
      run[j] = message[i] == key[j - 1] ? previous[j - 1] + 1 : 0;
      if (run[j] >= kMinKeyFragment) {  // the bytes before these were marked already
        for (std::size_t k = i + 1 - kMinKeyFragment; k <= i; ++k) masked[k] = true;
      }
    }
    std::swap(run, previous);
  }
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (!masked[i]) {
      out += message[i];
    } else if (i == 0 || !masked[i - 1]) {
      out += "***";
    }
  }
  return out;
}

Json ChatCompletionsClient::complete(const ChatCompletionRequest& request) const {
  http::Request http_request;
  http_request.method = "POST";
  http_request.url = completions_url(request.model);
  http_request.headers = {{"Content-Type", "application/json"},
                          {"Accept", "application/json"},
                          {auth_header_, auth_value_}};
  http_request.body = veltrix_tester::json::to_request_body(request_body(request));
  http_request.timeout_seconds = timeout_seconds_;

  http::Response response;
  try {
    response = pool_.send(http_request);
  } catch (const veltrix_tester::RequestFailure& failure) {
    throw APIConnectionError(redact(failure.what()));
  }
  if (response.status >= 400 && response.status < 600) {
    throw APIStatusError(response.status, redact("Error code: " + std::to_string(response.status) +
                                                 " - " + quoted_body(response.body, api_key_)));
  }
  if (response.status >= 300 && response.status < 400) {
    try {
      http::raise_for_redirect(response, http_request.url);
    } catch (const veltrix_tester::RequestFailure& redirect) {
      throw APIError(redact(redirect.what()));
    }
  }
  if (response.status < 200 || response.status >= 300) {
    throw APIError(
        redact("Unexpected status of chat completion reply: " + std::to_string(response.status)));
  }
  Json reply;
  try {
    reply = veltrix_tester::json::parse(response.body);
  } catch (const veltrix_tester::DecodingError& error) {
    // The parser's message may quote the body: the key goes first, then the length.
    throw APIError(redact("Unreadable chat completion reply: " +
                          shortened(without_key(error.what(), api_key_))));
  }
  if (!reply.is_object()) throw APIError("Unreadable chat completion reply: not a JSON object");
  return reply;
}

std::optional<std::string> ChatCompletionsClient::Completions::create(
    const ChatCompletionRequest& request) const {
  const Json reply = client_.complete(request);
  return message_content(first_message(reply));
}

}  // namespace agents
