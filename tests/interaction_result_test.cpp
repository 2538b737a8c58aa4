/*
 * Tests InteractionResult, the record of one agent exchange, covering its defaults, the
 * independence of its collections, field-by-field equality and the Python-literal text form given
 * by to_string and operator<<. _last_agent_obj is a shared_ptr to an agent. It takes part in
 * equality by pointer identity and keeps the agent alive, but it is left out of the text form.
 * Tests pass opaque_agent handles, so no real agent is ever built.
 */
#include "veltrix_tester/interaction_result.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace veltrix_tester::turn_exchange {
namespace {

// The record never looks inside an agent, so the tests hand it opaque handles: each one owns a
// distinct object of its own, whose lifetime `owner` (when given) lets a test watch.
std::shared_ptr<agents::Agent> opaque_agent(std::weak_ptr<int>* owner = nullptr) {
  // The int is the real owned object; the agent pointer is only its address reinterpreted and must
  // never be dereferenced.
  auto object = std::make_shared<int>(0);
  // The weak reference lets a test see when the last handle has released the int.
  if (owner != nullptr) *owner = object;
  // The aliasing constructor shares ownership of the int while exposing the agent-typed address.
  // Each call therefore yields a distinct identity.
  return {object, reinterpret_cast<agents::Agent*>(object.get())};
}

TEST(InteractionResultTest, DefaultRecord) {
  const InteractionResult result;
  EXPECT_EQ(result.assistant_message, "");
  EXPECT_EQ(result.sender_agent, "");
  EXPECT_TRUE(result.tool_calls.empty());
  EXPECT_TRUE(result.tool_parameters.is_object());
  EXPECT_TRUE(result.tool_parameters.empty());
  EXPECT_EQ(result.latency_seconds, 0.0);
  EXPECT_EQ(result.input_tokens, 0);
  EXPECT_EQ(result.output_tokens, 0);
  EXPECT_FALSE(result.raw_response.has_value());
  EXPECT_FALSE(result.error.has_value());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result._last_agent_obj, nullptr);
  // Python literal spelling is used throughout: quoted strings, None for empty optionals,
  // True/False, {} and [] for empty collections, and 0.0 for the zero latency.
  EXPECT_EQ(to_string(result),
            "InteractionResult(assistant_message='', sender_agent='', tool_calls=[], "
            "tool_parameters={}, latency_seconds=0.0, input_tokens=0, output_tokens=0, "
            "raw_response=None, error=None, success=True)");
}

TEST(InteractionResultTest, RecordsDoNotShareTheirCollections) {
  InteractionResult first;
  const InteractionResult second;
  first.tool_calls.push_back("lookup");
  // tool_parameters is a JSON object, so operator[] inserts the key into this record only.
  first.tool_parameters["x"] = 1;
  EXPECT_TRUE(second.tool_calls.empty());
  EXPECT_TRUE(second.tool_parameters.empty());
  // A copy owns its own collections too.
  InteractionResult copy = first;
  copy.tool_calls.push_back("other");
  EXPECT_EQ(first.tool_calls.size(), 1u);
}

TEST(InteractionResultTest, FailedRecordKeepsEveryOtherDefault) {
  // Only error and success are initialised, so every other field must equal a default-constructed
  // record.
  const InteractionResult failed{.error = "boom", .success = false};
  InteractionResult expected;
  expected.error = "boom";
  expected.success = false;
  EXPECT_EQ(failed, expected);
  EXPECT_EQ(failed.assistant_message, "");
  EXPECT_FALSE(failed.raw_response.has_value());
  EXPECT_EQ(to_string(failed),
            "InteractionResult(assistant_message='', sender_agent='', tool_calls=[], "
            "tool_parameters={}, latency_seconds=0.0, input_tokens=0, output_tokens=0, "
            "raw_response=None, error='boom', success=False)");
}

TEST(InteractionResultTest, AgentHandleTakesPartInEqualityOnly) {
  const auto agent = opaque_agent();
  const auto twin = opaque_agent();
  const InteractionResult with_agent{.assistant_message = "hi", ._last_agent_obj = agent};
  const InteractionResult with_twin{.assistant_message = "hi", ._last_agent_obj = twin};
  const InteractionResult without{.assistant_message = "hi"};
  // The text forms match although only one record has an agent, because the handle is not printed.
  EXPECT_EQ(to_string(with_agent), to_string(without));
  EXPECT_FALSE(with_agent == without);
  EXPECT_FALSE(with_agent == with_twin);  // identity, not the agents' contents
  const InteractionResult same_agent{.assistant_message = "hi", ._last_agent_obj = agent};
  EXPECT_EQ(with_agent, same_agent);
}

TEST(InteractionResultTest, RecordKeepsItsAgentAlive) {
  std::weak_ptr<int> watch;
  InteractionResult result;
  result._last_agent_obj = opaque_agent(&watch);
  EXPECT_FALSE(watch.expired());
  // Assigning a fresh record releases the only shared_ptr, so the int is destroyed and the weak
  // reference expires.
  result = InteractionResult{};
  EXPECT_TRUE(watch.expired());
}

// Each case changes one field of a reference record; every change must break equality.
TEST(InteractionResultTest, EveryFieldTakesPartInEquality) {
  const InteractionResult base{.assistant_message = "a",
                               .sender_agent = "s",
                               .tool_calls = {"t"},
                               .tool_parameters = {{"k", 1}},
                               .latency_seconds = 1.5,
                               .input_tokens = 3,
                               .output_tokens = 4,
                               .raw_response = Json{{"message", "a"}},
                               .error = std::nullopt,
                               .success = true};
  // Some changes keep the type and alter only the value or kind. "1" as a string must differ from
  // the number 1, and an empty error string must differ from no error. "raw_response value" edits
  // a key inside the nested JSON.
  const std::vector<std::pair<std::string, std::function<void(InteractionResult&)>>> changes = {
      {"assistant_message", [](auto& r) { r.assistant_message = "b"; }},
      {"sender_agent", [](auto& r) { r.sender_agent = ""; }},
      {"tool_calls", [](auto& r) { r.tool_calls.push_back("t"); }},
      {"tool_calls order", [](auto& r) { r.tool_calls = {"u"}; }},
      {"tool_parameters", [](auto& r) { r.tool_parameters["k"] = "1"; }},
      {"latency_seconds", [](auto& r) { r.latency_seconds = 1.25; }},
      {"input_tokens", [](auto& r) { r.input_tokens = 0; }},
      {"output_tokens", [](auto& r) { r.output_tokens = 5; }},
      {"raw_response", [](auto& r) { r.raw_response.reset(); }},
      {"raw_response value", [](auto& r) { (*r.raw_response)["message"] = "b"; }},
      {"error", [](auto& r) { r.error = ""; }},
      {"success", [](auto& r) { r.success = false; }},
      {"_last_agent_obj", [](auto& r) { r._last_agent_obj = opaque_agent(); }},
  };
  // A copy must compare equal, so any inequality in the loop comes from the change alone.
  EXPECT_EQ(base, InteractionResult(base));
  for (const auto& [name, change] : changes) {
    InteractionResult changed = base;
    change(changed);
    EXPECT_FALSE(changed == base) << name;
    // Both operators are checked, so != must be the exact negation of ==.
    EXPECT_TRUE(changed != base) << name;
  }
}

TEST(InteractionResultTest, JsonFieldsCompareAsMaps) {
  // Key order is ignored at every level. The integer 1 and the float 1.0 compare equal, so a and b
  // must match.
  const InteractionResult a{.tool_parameters = {{"x", 1}, {"y", {{"p", 1}, {"q", 2}}}},
                            .raw_response = Json{{"a", 1}, {"b", 2}}};
  const InteractionResult b{.tool_parameters = {{"y", {{"q", 2}, {"p", 1}}}, {"x", 1.0}},
                            .raw_response = Json{{"b", 2}, {"a", 1}}};
  EXPECT_EQ(a, b);
  const InteractionResult c{.tool_parameters = {{"x", 1}, {"y", {{"p", 1}}}},
                            .raw_response = Json{{"a", 1}, {"b", 2}}};
  // c's nested object lacks "q", so a nested difference breaks equality.
  EXPECT_FALSE(a == c);
  // Arrays keep their order.
  const InteractionResult d{.tool_parameters = {{"list", {1, 2}}}};
  const InteractionResult e{.tool_parameters = {{"list", {2, 1}}}};
  EXPECT_FALSE(d == e);
  // A boolean is not a number.
  const InteractionResult f{.tool_parameters = {{"flag", true}}};
  const InteractionResult g{.tool_parameters = {{"flag", 1}}};
  EXPECT_FALSE(f == g);
}

TEST(InteractionResultTest, TextFormShowsValuesInLiteralForm) {
  // Values chosen to exercise formatting: both quote kinds plus a newline in one string, a single
  // quote alone in another, non-ASCII text, a null parameter, a float list member and a negative
  // token count.
  InteractionResult result{.assistant_message = "it's \"done\"\n",
                           .sender_agent = "Ágata",
                           .tool_calls = {"a", "b"},
                           .tool_parameters = {{"x", 2}, {"y", "z"}, {"n", nullptr}},
                           .latency_seconds = 0.25,
                           .input_tokens = 12,
                           .output_tokens = -1,
                           .raw_response = Json{{"ok", true}, {"list", {1.5, "s"}}},
                           .error = "bad 'x'",
                           .success = false};
  // A string holding both quote kinds keeps single quotes and escapes the inner one as \', while a
  // string holding only a single quote switches to double quotes. Newlines are escaped, non-ASCII
  // is kept as is, and object keys stay in insertion order.
  const std::string expected =
      "InteractionResult(assistant_message='it\\'s \"done\"\\n', sender_agent='Ágata', "
      "tool_calls=['a', 'b'], tool_parameters={'x': 2, 'y': 'z', 'n': None}, "
      "latency_seconds=0.25, input_tokens=12, output_tokens=-1, "
      "raw_response={'ok': True, 'list': [1.5, 's']}, error=\"bad 'x'\", success=False)";
  EXPECT_EQ(to_string(result), expected);
  // operator<< must write exactly the same text as to_string.
  std::ostringstream out;
  out << result;
  EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace veltrix_tester::turn_exchange
