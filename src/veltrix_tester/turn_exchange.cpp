/*
 * Sends one user turn to a chat service over an HTTP POST and turns the JSON reply into an
 * InteractionResult. turn_exchange_service checks the timeout and builds the body from the data
 * template with _build_service_payload, which places the message, the overrides, the sender email
 * and the session prefixes. It then sends the request with the caller's headers, a default
 * Content-Type and an optional HMAC signature. The reply must pass the status and redirect checks
 * and a depth-bounded parse before _extract_service_result reads whichever of several reply shapes
 * it has. Any Error on the way becomes a failed result carrying the latency and message.
 * _parse_headers separately reads configured headers given as a map, text or null.
 */
#include "veltrix_tester/turn_exchange.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "veltrix_tester/core/digest.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/http.h"
#include "veltrix_tester/core/literal.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::turn_exchange {
namespace {

const logging::Logger& logger() {
  // The logger is looked up once, on first use, through a function-local static.
  static const logging::Logger& instance = logging::get_logger(LOGGER_NAME);
  return instance;
}

const Json& null_json() {
  // Gives member() a lasting null to return by reference when a key is missing.
  static const Json null_value;
  return null_value;
}

// The member `key` of `object`, or null when it is missing.
const Json& member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

// Parses JSON text, refusing values that nest deeper than MAX_JSON_NESTING.
Json parse_bounded(std::string_view text) {
  Json value = json::parse(text);
  // Depth is checked after parsing and raised as DecodingError, so callers that catch
  // DecodingError treat a too-deep value like malformed text.
  if (json::nests_deeper_than(value, MAX_JSON_NESTING)) {
    throw DecodingError("JSON value nests deeper than " + std::to_string(MAX_JSON_NESTING) +
                        " levels");
  }
  return value;
}

// The text a text field takes from a value of any kind: a text unchanged, a number or boolean
// in plain text form, an array or object as compact JSON, null as `null_text`.
std::string text_of(const Json& value, std::string_view null_text = "") {
  // `null_text` lets a caller choose what null becomes; the bare `content` reply shape passes
  // "None".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string(null_text);
  if (value.is_array() || value.is_object()) return json::to_request_body(value);
  return text::plain_text(value);
}

// A token count: an integer within the 64-bit range, else 0.
std::int64_t token_count(const Json& value) {
  // An unsigned value above the int64 maximum, such as 2^63, gives 0 rather than wrapping. Reals,
  // text and other kinds also give 0.
  if (value.is_number_unsigned()) {
    const auto count = value.get<std::uint64_t>();
    return count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(count)
               : 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

// Splits on every dot: "a.b" gives {"a","b"}, "a..b" gives {"a","","b"}, and "" gives {""}. The
// result is never empty, which the prefix walk relies on for back().
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    segments.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

// Sets a header, replacing the value and the spelling of one of the same name in any letter
// case in its place, else adding it last.
void set_header(http::Headers& headers, const std::string& name, const std::string& value) {
  // Only the first name that matches in any letter case is replaced. Any later duplicate is left
  // as it is.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (http::same_header_name(it->first, name)) {
      *it = {name, value};
      return;
    }
  }
  headers.emplace_back(name, value);
}

// The caller's headers as sent: texts as they are, numbers and booleans in plain text form.
http::Headers request_headers(const Json& caller) {
  http::Headers headers;
  // Null means no headers. Within the map, names that differ only in letter case end up as one
  // header, the later value and spelling winning.
  if (caller.is_null()) return headers;
  if (!caller.is_object()) {
    throw TypeError(std::string("headers must be a map, not ") + caller.type_name());
  }
  for (const auto& [name, value] : caller.items()) {
    if (value.is_string()) {
      set_header(headers, name, value.get<std::string>());
    } else if (value.is_number() || value.is_boolean()) {
      set_header(headers, name, text::plain_text(value));
    } else {
      throw TypeError("Header value for " + text::quoted_literal(name) +
                      " must be text, a number or a boolean, not " + value.type_name());
    }
  }
  return headers;
}

}  // namespace

// Same as the two-argument form, with the readability flag discarded.
std::optional<Json> _parse_headers(const Json& raw) {
  bool readable = true;
  return _parse_headers(raw, readable);
}

// A map is returned as given, and null or blank input gives an empty map, all marked readable.
// Text is tried as a literal first, then as JSON. A null from either gives nullopt, and an object
// is returned. Anything else, such as "[1]" or a bare number, falls through to an empty map with
// `readable` set false. Input that is not text is turned into plain text before these tries.
std::optional<Json> _parse_headers(const Json& raw, bool& readable) {
  readable = true;
  try {
    if (raw.is_object()) return raw;
    if (raw.is_null()) return Json::object();
    const std::string text = raw.is_string() ? raw.get<std::string>() : text::plain_text(raw);
    if (text::is_blank(text)) return Json::object();
    if (const auto literal_value = literal::read(text)) {
      if (literal_value->is_object()) return *literal_value;
      if (literal_value->is_null()) return std::nullopt;
    }
    try {
      Json parsed = parse_bounded(text);
      if (parsed.is_object()) return parsed;
      if (parsed.is_null()) return std::nullopt;
    } catch (const DecodingError&) {
      // Not JSON either: an empty map below.
    }
  } catch (const Error&) {
    // Whatever cannot be read gives an empty map.
  }
  readable = false;
  return Json::object();
}

void _apply_session_prefix(Json& payload, std::string_view prefix,
                           const std::vector<std::string>& fields) {
  // Each dotted path must lead through existing objects down to an existing, non-empty leaf.
  // Otherwise it is skipped without error. For example, prefix "s1" turns {"session":{"id":42}} at
  // "session.id" into "s1-42". Calling this twice prefixes twice.
  for (const auto& path : fields) {
    const std::vector<std::string> segments = split_path(path);
    Json* current = &payload;
    bool reachable = true;
    // Walks every segment except the last, which names the leaf to rewrite.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      if (!current->is_object()) {
        reachable = false;
        break;
      }
      const auto next = current->find(segments[i]);
      if (next == current->end()) {
        reachable = false;
        break;
      }
      current = &*next;
    }
    if (!reachable || !current->is_object()) continue;
    const auto leaf = current->find(segments.back());
    if (leaf == current->end() || json::is_empty_value(*leaf)) continue;
    *leaf = std::string(prefix) + "-" + text_of(*leaf);
  }
  logger().debug("Applied session_prefix=%s to fields %s", std::string(prefix), fields);
}

Json _build_service_payload(const Json& template_, const std::string& user_message,
                            const PayloadSettings& settings) {
  if (!template_.is_object()) {
    throw TypeError(std::string("data_template must be a JSON object, not ") +
                    template_.type_name());
  }
  // Too deep a template is raised as ValueError, unlike the DecodingError raised for too deep a
  // reply.
  if (json::nests_deeper_than(template_, MAX_JSON_NESTING)) {
    throw ValueError("data_template nests deeper than " + std::to_string(MAX_JSON_NESTING) +
                     " levels");
  }
  Json payload = template_;

  if (settings.model_override && !settings.model_override->empty()) {
    payload["model_override"] = *settings.model_override;
  }
  // The flag is written whenever it is set, even when it is false.
  if (settings.prompt_dialect_enabled.has_value()) {
    payload["prompt_dialect_enabled"] = *settings.prompt_dialect_enabled;
  }

  const auto attachments = payload.find("attachments");
  const auto data = payload.find("data");
  // The message goes to the first place that applies: attachments[0] of a non-empty array, then
  // data.text, then an existing `message` key. When none applies, the payload does not carry the
  // message at all.
  if (attachments != payload.end() && attachments->is_array() && !attachments->empty()) {
    Json& first = (*attachments)[0];
    Json replacement = Json::object();
    // An object first attachment keeps its other keys, and an empty one (null, "", 0 and the like)
    // is replaced by a new object. Anything else is refused.
    if (first.is_object()) {
      replacement = first;
    } else if (!json::is_empty_value(first)) {
      throw TypeError(std::string("data_template attachments[0] must be an object or empty, not ") +
                      first.type_name());
    }
    replacement["content"] = user_message;
    first = std::move(replacement);
  } else if (data != payload.end() && data->is_object()) {
    (*data)["text"] = user_message;
  } else if (payload.contains("message")) {
    payload["message"] = user_message;
  }

  const std::optional<std::string> from_email = env::get_non_empty("VELTRIX_TESTER_FROM_EMAIL");
  const auto from = payload.find("from");
  const bool from_is_object = from != payload.end() && from->is_object();
  // The environment value replaces from.email only when the template already has an object at
  // "from".
  if (from_email && from_is_object) {
    (*from)["email"] = *from_email;
    logger().debug("Overrode from.email with VELTRIX_TESTER_FROM_EMAIL: %s", *from_email);
  } else if (from_is_object) {
    const Json& email = member(*from, "email");
    if (!email.is_null()) logger().debug("Request from.email (from DATA_TEMPLATE): %s", email);
  }

  // Runs after the message is placed, so a prefix field that names the message's location prefixes
  // the user's text as well.
  if (settings.session_prefix && !settings.session_prefix->empty() &&
      settings.session_prefix_fields && !settings.session_prefix_fields->empty()) {
    _apply_session_prefix(payload, *settings.session_prefix, *settings.session_prefix_fields);
  }
  return payload;
}

std::pair<std::vector<std::string>, Json> _parse_tool_calls_from_response(
    const Json& tool_calls_raw, const Json& tool_parameters_raw) {
  // Any empty value (null, false, 0, "", [], {}) starts from a new empty map; only a non-empty
  // value that is not a map cannot be read.
  if (!tool_parameters_raw.is_object() && !json::is_empty_value(tool_parameters_raw)) {
    throw TypeError(std::string("Reply tool_parameters must be an object or empty, not ") +
                    tool_parameters_raw.type_name());
  }
  std::vector<std::string> names;
  Json params = tool_parameters_raw.is_object() ? tool_parameters_raw : Json::object();
  if (!tool_calls_raw.is_array()) return {std::move(names), std::move(params)};

  for (const auto& item : tool_calls_raw) {
    if (item.is_string()) {
      names.push_back(item.get<std::string>());
      continue;
    }
    // Items that are neither text nor objects add neither a name nor parameters.
    if (!item.is_object()) continue;
    const Json& name = member(item, "name");
    if (!name.is_null()) names.push_back(text_of(name));
    const Json& arguments = member(item, "arguments");
    // Only non-blank text arguments are decoded, and arguments given as an object are skipped.
    if (!arguments.is_string() || text::is_blank(arguments.get_ref<const std::string&>())) {
      continue;
    }
    try {
      const Json decoded = parse_bounded(arguments.get_ref<const std::string&>());
      if (!decoded.is_object()) continue;
      for (const auto& [key, value] : decoded.items()) params[key] = value;
    } catch (const DecodingError&) {
      // Malformed arguments add nothing; the tool's name stays.
    }
  }
  return {std::move(names), std::move(params)};
}

InteractionResult _extract_service_result(const Json& response_json) {
  if (!response_json.is_object()) {
    throw TypeError(std::string("Reply must be a JSON object, not ") + response_json.type_name());
  }
  InteractionResult result;
  result.raw_response = response_json;

  const Json& agent_response = member(response_json, "agent_response");
  // A non-empty agent_response selects the nested reply shape. The flat shapes below are read only
  // when it is absent or empty.
  if (!json::is_empty_value(agent_response)) {
    if (!agent_response.is_object()) {
      throw TypeError(std::string("Reply agent_response must be an object, not ") +
                      agent_response.type_name());
    }
    const auto messages = agent_response.find("messages");
    if (messages != agent_response.end()) {
      if (messages->is_array()) {
        for (const auto& message : *messages) {
          if (!message.is_object()) continue;
          const Json& role = member(message, "role");
          // A message whose role is empty or missing counts as the assistant's.
          if (!(role.is_string() && role.get_ref<const std::string&>() == "assistant") &&
              !json::is_empty_value(role)) {
            continue;
          }
          const Json& content = member(message, "content");
          if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
            // Each qualifying message overwrites the last, so the final non-empty assistant
            // content wins.
            result.assistant_message = content.get<std::string>();
          }
        }
      } else if (!messages->is_object() && !messages->is_string()) {
        throw TypeError(std::string("Reply agent_response.messages must be a list, not ") +
                        messages->type_name());
      }
    }
    result.sender_agent = text_of(member(agent_response, "agent"));
    // Token counts are read from the reply's top level, and only in the nested shape.
    result.input_tokens = token_count(member(response_json, "input_tokens"));
    result.output_tokens = token_count(member(response_json, "output_tokens"));
    std::tie(result.tool_calls, result.tool_parameters) = _parse_tool_calls_from_response(
        member(agent_response, "tool_calls"), member(agent_response, "tool_parameters"));
    return result;
  }

  if (response_json.contains("message")) {
    result.assistant_message = text_of(member(response_json, "message"));
    result.sender_agent = text_of(member(response_json, "current_agent_name"));
  } else if (response_json.contains("response") &&
             (response_json.contains("agent_name") || response_json.contains("tool_calls"))) {
    const Json& response = member(response_json, "response");
    const Json& agent_name = member(response_json, "agent_name");
    if (!json::is_empty_value(response)) result.assistant_message = text_of(response);
    if (!json::is_empty_value(agent_name)) result.sender_agent = text_of(agent_name);
  } else if (response_json.contains("content")) {
    result.assistant_message = text_of(member(response_json, "content"), "None");
  }
  std::tie(result.tool_calls, result.tool_parameters) = _parse_tool_calls_from_response(
      member(response_json, "tool_calls"), member(response_json, "tool_parameters"));
  return result;
}

InteractionResult turn_exchange_service(const ServiceTurnOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  // The start is taken before validation, so a failed result's latency covers every step.
  const double start = clock.monotonic_seconds();
  try {
    // NaN, infinities, zero and negative values are all refused.
    if (!std::isfinite(options.timeout) || options.timeout <= 0.0) {
      throw ValueError("timeout must be a positive number of seconds, not " +
                       text::plain_text(options.timeout));
    }
    const Json payload =
        _build_service_payload(options.data_template, options.user_message,
                               {.model_override = options.model_override,
                                .session_prefix = options.session_prefix,
                                .session_prefix_fields = options.session_prefix_fields,
                                .prompt_dialect_enabled = options.prompt_dialect_enabled});

    http::Request request;
    request.method = "POST";
    request.url = options.api_url;
    request.headers = request_headers(options.headers);
    request.body = json::to_request_body(payload);
    request.timeout_seconds = options.timeout;
    request.verify_tls = !options.skip_tls_verify;
    const bool names_content_type = std::any_of(
        request.headers.begin(), request.headers.end(),
        [](const auto& header) { return http::same_header_name(header.first, "Content-Type"); });
    // The JSON Content-Type is added only when the caller set none in any letter case.
    if (!names_content_type) request.headers.emplace_back("Content-Type", "application/json");
    if (options.hmac_config) {
      const auto& [header_name, secret] = *options.hmac_config;
      // The signature is taken over the exact body being sent, so it must come after the body is
      // set. It replaces any caller header of the same name.
      set_header(request.headers, header_name, digest::hmac_sha256_hex(secret, request.body));
    }

    const http::Response response = http::send(request);
    // Latency is measured right after the send, so status checks and reply parsing are not
    // included.
    const double latency = clock.monotonic_seconds() - start;

    http::raise_for_status(response, options.api_url);
    http::raise_for_redirect(response, options.api_url);
    const Json reply = parse_bounded(response.body);
    InteractionResult result = _extract_service_result(reply);
    result.latency_seconds = latency;
    result.success = true;
    return result;
  } catch (const Error& failure) {
    InteractionResult failed;
    failed.latency_seconds = clock.monotonic_seconds() - start;
    failed.success = false;
    failed.error = failure.what();
    return failed;
  }
}

}  // namespace veltrix_tester::turn_exchange
