/*
 * Gives InteractionResult its equality and its text form. `operator==` compares the plain fields
 * with their own `==` and routes the JSON fields through `same_json`, which walks objects and
 * arrays recursively. `to_string` prints fields in declaration order and leaves out the agent
 * handle, and `operator<<` streams that text.
 */
#include "veltrix_tester/interaction_result.h"

#include "veltrix_tester/core/text.h"

namespace veltrix_tester::turn_exchange {
namespace {

// Value equality of JSON: objects as maps whatever their member order, arrays element by
// element, numbers by value across integer and real representations.
bool same_json(const Json& a, const Json& b) {
  // Equal sizes plus every key of `a` found in `b` imply the same key set, so {"x":1,"y":2} equals
  // {"y":2,"x":1}.
  if (a.is_object() || b.is_object()) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_json(value, *other)) return false;
    }
    return true;
  }
  // Arrays compare in order: [1,2] differs from [2,1].
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars, and any mix of a scalar with another kind, fall to Json's own equality.
  return a == b;
}

// Two absent values are equal; one absent and one present are not.
bool same_optional_json(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || same_json(*a, *b);
}

}  // namespace

bool operator==(const InteractionResult& a, const InteractionResult& b) {
  // `latency_seconds` compares exactly as doubles. `_last_agent_obj` compares by the pointer it
  // holds, not by the agent's contents.
  return a.assistant_message == b.assistant_message && a.sender_agent == b.sender_agent &&
         a.tool_calls == b.tool_calls && same_json(a.tool_parameters, b.tool_parameters) &&
         a.latency_seconds == b.latency_seconds && a.input_tokens == b.input_tokens &&
         a.output_tokens == b.output_tokens && same_optional_json(a.raw_response, b.raw_response) &&
         a.error == b.error && a.success == b.success && a._last_agent_obj == b._last_agent_obj;
}

std::string to_string(const InteractionResult& result) {
  std::string out = "InteractionResult(";
  out += "assistant_message=" + text::quoted_literal(result.assistant_message);
  out += ", sender_agent=" + text::quoted_literal(result.sender_agent);
  // Wrapping the names in a Json array reuses the JSON literal form for the list.
  out += ", tool_calls=" + text::literal_form(Json(result.tool_calls));
  out += ", tool_parameters=" + text::literal_form(result.tool_parameters);
  out += ", latency_seconds=" + text::plain_text(result.latency_seconds);
  out += ", input_tokens=" + text::plain_text(result.input_tokens);
  out += ", output_tokens=" + text::plain_text(result.output_tokens);
  // An absent reply object prints as None.
  out += ", raw_response=" +
         (result.raw_response ? text::literal_form(*result.raw_response) : std::string("None"));
  out += ", error=" + (result.error ? text::quoted_literal(*result.error) : std::string("None"));
  // The text ends at `success`; the agent handle is never printed.
  out += ", success=" + text::plain_text(result.success);
  out += ")";
  return out;
}

// Writes exactly the text of `to_string`.
std::ostream& operator<<(std::ostream& out, const InteractionResult& result) {
  return out << to_string(result);
}

}  // namespace veltrix_tester::turn_exchange
