// The pure parts of service turns: the headers setting, the request payload with its session
// prefix, and the reading of replies.
#include "veltrix_tester/turn_exchange.h"

#include <gtest/gtest.h>

#include <set>

#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::turn_exchange {
namespace {

// Fixtures are read with nlohmann's own parser: some nest deeper than json::parse accepts, to
// show that the code under test refuses them too.
Json J(std::string_view text) { return Json::parse(text.begin(), text.end()); }

// The compact form shows member order, which JSON equality ignores.
std::string bytes(const Json& value) { return json::to_request_body(value); }

// Builds a text of depth opening brackets followed by depth closing ones, so depth 3 gives
// "[[[]]]", an array nested three levels deep; the depth-limit cases use it.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// ---------------------------------------------------------------------------------------------
// _parse_headers
// ---------------------------------------------------------------------------------------------

struct HeadersCase {
  // Printed with every failed expectation, and also matched against the blank set below, so these
  // names must stay unique and exact.
  std::string name;
  // Holds either a text setting, which has to be read as a map, or a value of another kind (null,
  // number, boolean, array, object), which is judged by its kind.
  Json raw;
  std::optional<Json> expected;  // nullopt: none
};

// Only text that reads as a map becomes a result: single-quoted literals with True, None and a
// trailing comma, or JSON. The texts None and null give nullopt. Everything else gives an empty
// object, including text nested 5000 levels deep, a call inside a literal, and non-map values.
// Invalid UTF-8 bytes inside a literal's string come back unchanged.
TEST(ParseHeadersTest, Table) {
  const HeadersCase cases[] = {
      {"null", nullptr, Json::object()},
      {"empty text", "", Json::object()},
      {"blanks", " \t\n ", Json::object()},
      {"unicode blanks", "\u00a0\u2003", Json::object()},
      {"single quotes", "{'Authorization': 'Bearer x', 'X-Id': '1'}",
       J(R"({"Authorization": "Bearer x", "X-Id": "1"})")},
      {"json", R"({"Authorization": "Bearer x", "X-Id": "1"})",
       J(R"({"Authorization": "Bearer x", "X-Id": "1"})")},
      {"literal constants", "{'a': True, 'b': None}", J(R"({"a": true, "b": null})")},
      {"json constants", R"({"a": true, "b": null})", J(R"({"a": true, "b": null})")},
      {"literal trailing comma", "{'a': 1,}", J(R"({"a": 1})")},
      {"literal surrounded by blanks", "  {'a': 'b'}\n", J(R"({"a": "b"})")},
      {"text None", "None", std::nullopt},
      {"text null", "null", std::nullopt},
      {"None with blanks", "  None ", std::nullopt},
      {"json array", "[1, 2]", Json::object()},
      {"list of pairs", "[('a', 'b')]", Json::object()},
      {"bare word", "Authorization", Json::object()},
      {"number text", "42", Json::object()},
      {"number", 42, Json::object()},
      {"real", 1.5, Json::object()},
      {"boolean", true, Json::object()},
      {"array value", J(R"(["a"])"), Json::object()},
      {"a call is not evaluated", "{'a': __import__('os')}", Json::object()},
      {"broken map", "{'a': ", Json::object()},
      {"json true text", "true", Json::object()},
      {"deep literal", nested_arrays(5000), Json::object()},
      {"deep json map", "{\"a\": " + nested_arrays(5000) + "}", Json::object()},
      {"invalid utf-8 is kept as it is", "{'a': '\xff'}", Json{{"a", "\xff"}}},
  };
  // Blank settings give an empty map but still count as readable, so the readability check below
  // must tell them apart from unreadable text that also gives an empty map.
  const std::set<std::string> blank = {"null", "empty text", "blanks", "unicode blanks"};
  for (const auto& c : cases) {
    // Starts false so the check below can see whether the call really sets this output parameter.
    bool readable = false;
    // For example, "broken map" returns an empty object and is not in the blank set, so readable
    // must come back false. "text None" returns nullopt, so readable must come back true.
    const auto result = _parse_headers(c.raw, readable);
    // ASSERT stops the iteration on a presence mismatch, so the dereference of both optionals
    // below only runs when both hold a value.
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.name;
    if (result) {
      // Compact bytes are compared so that a result like {"X-Id", "Authorization"} fails against
      // the expected order, which plain JSON equality would let pass.
      EXPECT_EQ(bytes(*result), bytes(*c.expected)) << c.name;
    }
    // Only a setting that reads as no map at all is unreadable; blank ones and none are not.
    EXPECT_EQ(readable, blank.count(c.name) > 0 || !result || !result->empty()) << c.name;
  }
}

// An already parsed object is neither read nor rebuilt. The order b, a, c, the array value and the
// null member all come through byte for byte.
TEST(ParseHeadersTest, MapIsReturnedAsItIs) {
  const Json map = J(R"({"b": 1, "a": [1, 2], "c": null})");
  const auto result = _parse_headers(map);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(bytes(*result), bytes(map));
}

// The capture exists before both calls, so any record emitted for the broken literal or for None
// text would show up here.
TEST(ParseHeadersTest, NeverLogs) {
  logging::LogCapture capture;
  _parse_headers("{'a': ");
  _parse_headers("None");
  EXPECT_TRUE(capture.records().empty());
}

// ---------------------------------------------------------------------------------------------
// _build_service_payload
// ---------------------------------------------------------------------------------------------

class PayloadTest : public ::testing::Test {
 protected:
  // Payload tests start without the sender override, whatever the shell has.
  env::ScopedOverride no_from_email_{"VELTRIX_TESTER_FROM_EMAIL", std::nullopt};
};

// One row: a template text, the settings to apply, and the exact compact payload expected when the
// message "hi" is placed.
struct PayloadCase {
  std::string name;
  std::string template_text;
  // An aggregate filled with designated initializers; {} leaves every setting at its default,
  // which applies no override, no dialect flag and no prefix.
  PayloadSettings settings;
  std::string expected;  // compact form: member order matters
};

// The message goes to the first place found in this order. If attachments is a non-empty array, it
// goes into the first item's "content"; an empty first item such as null, "", 0, [] or {} is
// replaced by {"content": ...}. Otherwise, if data is an object, it goes into data.text. Otherwise
// it replaces any existing "message" member, whatever its value. If none of these exist, nothing
// is added. Existing members keep their place and new ones are appended, as model_override and
// prompt_dialect_enabled are.
TEST_F(PayloadTest, Table) {
  const PayloadCase cases[] = {
      {"teams attachment keeps members and order",
       R"({"type": "message", "attachments": [{"contentType": "text", "content": "old", "x": 1}]})",
       {},
       R"({"type": "message", "attachments": [{"contentType": "text", "content": "hi", "x": 1}]})"},
      {"attachment without content gets it last",
       R"({"attachments": [{"contentType": "text"}, {"content": "second"}]})",
       {},
       R"({"attachments": [{"contentType": "text", "content": "hi"}, {"content": "second"}]})"},
      {"null first attachment",
       R"({"attachments": [null, {"a": 1}]})",
       {},
       R"({"attachments": [{"content": "hi"}, {"a": 1}]})"},
      {"empty first attachments",
       R"({"attachments": ["", 0, false]})",
       {},
       R"({"attachments": [{"content": "hi"}, 0, false]})"},
      {"empty object first attachment",
       R"({"attachments": [{}]})",
       {},
       R"({"attachments": [{"content": "hi"}]})"},
      {"empty array first attachment",
       R"({"attachments": [[]]})",
       {},
       R"({"attachments": [{"content": "hi"}]})"},
      {"attachments win over data and message",
       R"({"message": "m", "data": {"text": "d"}, "attachments": [{}]})",
       {},
       R"({"message": "m", "data": {"text": "d"}, "attachments": [{"content": "hi"}]})"},
      {"empty attachments: data",
       R"({"attachments": [], "data": {"id": 1}})",
       {},
       R"({"attachments": [], "data": {"id": 1, "text": "hi"}})"},
      {"data text replaced in place",
       R"({"data": {"text": "old", "id": 1}, "message": null})",
       {},
       R"({"data": {"text": "hi", "id": 1}, "message": null})"},
      {"attachments object: message",
       R"({"attachments": {"content": "x"}, "message": "x"})",
       {},
       R"({"attachments": {"content": "x"}, "message": "hi"})"},
      {"data not an object: message",
       R"({"data": "text", "message": 5})",
       {},
       R"({"data": "text", "message": "hi"})"},
      {"null message with other members",
       R"({"a": 1, "message": null, "b": [2]})",
       {},
       R"({"a": 1, "message": "hi", "b": [2]})"},
      {"no place for the message", R"({"a": 1, "text": "x"})", {}, R"({"a": 1, "text": "x"})"},
      {"empty template", "{}", {}, "{}"},
      {"model override added last",
       R"({"message": ""})",
       {.model_override = "gpt-x"},
       R"({"message": "hi", "model_override": "gpt-x"})"},
      {"model override replaced in place",
       R"({"model_override": "old", "message": ""})",
       {.model_override = "new"},
       R"({"model_override": "new", "message": "hi"})"},
      {"empty model override keeps the template's",
       R"({"model_override": "old"})",
       {.model_override = ""},
       R"({"model_override": "old"})"},
      {"dialect false",
       R"({"message": ""})",
       {.prompt_dialect_enabled = false},
       R"({"message": "hi", "prompt_dialect_enabled": false})"},
      {"dialect true after override",
       "{}",
       {.model_override = "m", .prompt_dialect_enabled = true},
       R"({"model_override": "m", "prompt_dialect_enabled": true})"},
      {"dialect none",
       R"({"prompt_dialect_enabled": "kept"})",
       {},
       R"({"prompt_dialect_enabled": "kept"})"},
  };
  // The template is parsed once per row and passed as const, so the second expectation can show
  // that the builder worked on its own copy.
  for (const auto& c : cases) {
    const Json template_ = J(c.template_text);
    const Json payload = _build_service_payload(template_, "hi", c.settings);
    EXPECT_EQ(bytes(payload), c.expected) << c.name;
    // Re-parsing the row's text gives a fresh reference. Any change the builder made to the
    // template it was given would show up as a byte difference here.
    EXPECT_EQ(bytes(template_), bytes(J(c.template_text))) << c.name << ": template changed";
  }
}

// A template must be an object, and the first attachment must be an object or empty. [[]] passed
// earlier as empty, while [[1]] is refused. The error text names the JSON kind found.
TEST_F(PayloadTest, UnusableTemplatesAreRefused) {
  const std::pair<std::string, std::string> type_errors[] = {
      {"[]", "data_template must be a JSON object, not array"},
      {"null", "data_template must be a JSON object, not null"},
      {"\"text\"", "data_template must be a JSON object, not string"},
      {"7", "data_template must be a JSON object, not number"},
      {R"({"attachments": ["text"]})",
       "data_template attachments[0] must be an object or empty, not string"},
      {R"({"attachments": [3]})",
       "data_template attachments[0] must be an object or empty, not number"},
      {R"({"attachments": [true]})",
       "data_template attachments[0] must be an object or empty, not boolean"},
      {R"({"attachments": [[1]]})",
       "data_template attachments[0] must be an object or empty, not array"},
  };
  for (const auto& [text, message] : type_errors) {
    // A TypeError is caught and its text compared. ADD_FAILURE runs only when nothing is thrown.
    // An exception of another type escapes the catch and fails the test anyway.
    try {
      _build_service_payload(J(text), "hi");
      ADD_FAILURE() << text;
    } catch (const TypeError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // Counting the outer object, this template is nested MAX_JSON_NESTING + 1 levels deep. J can
  // still parse it because it uses nlohmann's own parser, so the ValueError comes from the
  // builder.
  const Json deep = J("{\"message\": \"\", \"deep\": " + nested_arrays(MAX_JSON_NESTING) + "}");
  EXPECT_THROW(_build_service_payload(deep, "hi"), ValueError);
  // One array fewer puts the whole template exactly at MAX_JSON_NESTING levels, which must still
  // be accepted and filled in.
  const Json deepest_allowed =
      J("{\"message\": \"\", \"deep\": " + nested_arrays(MAX_JSON_NESTING - 1) + "}");
  EXPECT_EQ(_build_service_payload(deepest_allowed, "hi")["message"], "hi");
}

// A non-empty VELTRIX_TESTER_FROM_EMAIL replaces from.email in place, or appends it when it is
// missing, but only when "from" is an object. When the variable is unset or empty, a string
// address from the template is only reported at debug level. A null or missing address is not
// reported at all.
TEST_F(PayloadTest, SenderEmailFromTheEnvironment) {
  struct Case {
    std::string name;
    // nullopt means the variable is unset for the row, while "" sets it to an empty value, which
    // the builder treats the same way as unset.
    std::optional<std::string> variable;
    std::string template_text;
    std::string expected;
    // The exact messages expected from LOGGER_NAME, in order; an empty list means the logger must
    // stay silent.
    std::vector<std::string> debug_lines;
  };
  const Case cases[] = {
      {"override",
       "env@x.io",
       R"({"from": {"email": "t@x.io", "id": "1"}})",
       R"({"from": {"email": "env@x.io", "id": "1"}})",
       {"Overrode from.email with VELTRIX_TESTER_FROM_EMAIL: env@x.io"}},
      {"override adds the member",
       "env@x.io",
       R"({"from": {"id": "1"}})",
       R"({"from": {"id": "1", "email": "env@x.io"}})",
       {"Overrode from.email with VELTRIX_TESTER_FROM_EMAIL: env@x.io"}},
      {"no from object",
       "env@x.io",
       R"({"from": "someone", "message": ""})",
       R"({"from": "someone", "message": "hi"})",
       {}},
      {"template address",
       std::nullopt,
       R"({"from": {"email": "t@x.io"}})",
       R"({"from": {"email": "t@x.io"}})",
       {"Request from.email (from DATA_TEMPLATE): t@x.io"}},
      {"empty variable counts as unset",
       "",
       R"({"from": {"email": "t@x.io"}})",
       R"({"from": {"email": "t@x.io"}})",
       {"Request from.email (from DATA_TEMPLATE): t@x.io"}},
      {"null template address",
       std::nullopt,
       R"({"from": {"email": null}})",
       R"({"from": {"email": null}})",
       {}},
      {"no address", std::nullopt, R"({"from": {}})", R"({"from": {}})", {}},
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so each row sees only its own value. The fixture's override
    // restores the unset state between rows.
    env::ScopedOverride variable("VELTRIX_TESTER_FROM_EMAIL", c.variable);
    // A fresh capture per row keeps the lines from earlier rows out of this row's comparison.
    logging::LogCapture capture;
    EXPECT_EQ(bytes(_build_service_payload(J(c.template_text), "hi")), c.expected) << c.name;
    EXPECT_EQ(capture.messages(LOGGER_NAME), c.debug_lines) << c.name;
    // Every record seen, from any logger, must be at debug level, so these reports never reach a
    // normal log level.
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.level, logging::Level::kDebug) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Session prefix
// ---------------------------------------------------------------------------------------------

struct PrefixCase {
  std::string name;
  std::string payload_text;
  // Dotted paths split on "." into object keys. "a." gives the keys "a" and "", and "" gives a
  // single empty key.
  std::vector<std::string> fields;
  std::string expected;
};

// Each listed leaf that is present and non-empty becomes prefix + "-" + its text. Non-text values
// are rendered first: -7 gives "p--7", true gives "p-True", and arrays and objects use ", " and ":
// " separators. Empty leaves, missing leaves, and paths that run through arrays or text are left
// alone; a digit segment is never used as an index. A path listed twice is prefixed twice.
TEST(ApplySessionPrefixTest, Table) {
  const PrefixCase cases[] = {
      {"identity fields",
       R"({"from": {"id": "u1", "email": "a@b.c", "aadObjectId": "aad", "name": "N"}})",
       {"from.email", "from.aadObjectId", "from.id"},
       R"({"from": {"id": "p-u1", "email": "p-a@b.c", "aadObjectId": "p-aad", "name": "N"}})"},
      {"integer leaf", R"({"from": {"id": 42}})", {"from.id"}, R"({"from": {"id": "p-42"}})"},
      {"negative integer leaf", R"({"n": -7})", {"n"}, R"({"n": "p--7"})"},
      {"real leaf", R"({"n": 1.5})", {"n"}, R"({"n": "p-1.5"})"},
      {"true leaf", R"({"n": true})", {"n"}, R"({"n": "p-True"})"},
      {"array leaf", R"({"n": ["a", 1]})", {"n"}, R"({"n": "p-[\"a\", 1]"})"},
      {"object leaf", R"({"n": {"k": "v"}})", {"n"}, R"({"n": "p-{\"k\": \"v\"}"})"},
      {"empty leaves stay",
       R"({"a": "", "b": 0, "c": false, "d": null, "e": [], "f": {}})",
       {"a", "b", "c", "d", "e", "f"},
       R"({"a": "", "b": 0, "c": false, "d": null, "e": [], "f": {}})"},
      {"missing leaf is not added",
       R"({"from": {"id": "u"}})",
       {"from.email"},
       R"({"from": {"id": "u"}})"},
      {"missing container", R"({"x": 1})", {"from.id"}, R"({"x": 1})"},
      {"path through an array",
       R"({"attachments": [{"content": "c"}]})",
       {"attachments.content", "attachments.0.content"},
       R"({"attachments": [{"content": "c"}]})"},
      {"path through text", R"({"from": "u1"})", {"from.id"}, R"({"from": "u1"})"},
      {"container is an array",
       R"({"from": {"ids": ["a"]}})",
       {"from.ids.x"},
       R"({"from": {"ids": ["a"]}})"},
      {"listed twice",
       R"({"from": {"id": "u"}})",
       {"from.id", "from.id"},
       R"({"from": {"id": "p-p-u"}})"},
      {"deep path", R"({"a": {"b": {"c": "v"}}})", {"a.b.c"}, R"({"a": {"b": {"c": "p-v"}}})"},
      {"empty segment", R"({"a": {"": "v"}})", {"a."}, R"({"a": {"": "p-v"}})"},
      {"empty path", R"({"": "v"})", {""}, R"({"": "p-v"})"},
      {"no fields", R"({"a": "v"})", {}, R"({"a": "v"})"},
  };
  for (const auto& c : cases) {
    Json payload = J(c.payload_text);
    // Changes the payload in place, which is why the payload here is non-const and the compact
    // bytes are read back from it afterwards.
    _apply_session_prefix(payload, "p", c.fields);
    EXPECT_EQ(bytes(payload), c.expected) << c.name;
  }
}

// from.id is empty and from.email is missing, so no value changes, yet one debug summary is still
// logged. It lists the fields in the order they were given, inside bracket-and-quote syntax.
TEST(ApplySessionPrefixTest, SummaryLineWhetherOrNotAnythingChanged) {
  logging::LogCapture capture;
  Json payload = J(R"({"from": {"id": ""}})");
  _apply_session_prefix(payload, "run-1", {"from.id", "from.email"});
  EXPECT_EQ(
      capture.messages(LOGGER_NAME),
      std::vector<std::string>{"Applied session_prefix=run-1 to fields ['from.id', 'from.email']"});
  EXPECT_EQ(capture.records().at(0).level, logging::Level::kDebug);
}

// The prefix runs only when session_prefix is non-empty and the field list is present and
// non-empty. If either is missing or empty, both the rename and the summary line are skipped.
TEST_F(PayloadTest, SessionPrefixRunsLastAndOnlyWhenFullyConfigured) {
  const Json template_ = J(R"({"from": {"id": "u1", "email": "t@x.io"}, "message": ""})");
  struct Case {
    std::string name;
    PayloadSettings settings;
    // Compact text of the whole "from" object, so a field other than from.id being changed by
    // mistake would also show up.
    std::string expected_from;
    bool logged;
  };
  const Case cases[] = {
      {"prefix and fields",
       {.session_prefix = "m1", .session_prefix_fields = {{"from.id"}}},
       R"({"id": "m1-u1", "email": "t@x.io"})",
       true},
      {"no fields", {.session_prefix = "m1"}, R"({"id": "u1", "email": "t@x.io"})", false},
      {"empty fields",
       {.session_prefix = "m1", .session_prefix_fields = std::vector<std::string>{}},
       R"({"id": "u1", "email": "t@x.io"})",
       false},
      {"empty prefix",
       {.session_prefix = "", .session_prefix_fields = {{"from.id"}}},
       R"({"id": "u1", "email": "t@x.io"})",
       false},
      {"no prefix",
       {.session_prefix_fields = {{"from.id"}}},
       R"({"id": "u1", "email": "t@x.io"})",
       false},
  };
  for (const auto& c : cases) {
    logging::LogCapture capture;
    const Json payload = _build_service_payload(template_, "hi", c.settings);
    EXPECT_EQ(bytes(payload["from"]), c.expected_from) << c.name;
    bool logged = false;
    for (const auto& message : capture.messages(LOGGER_NAME)) {
      // rfind with a start position of 0 matches only at the very start, which makes this a
      // "starts with" test.
      if (message.rfind("Applied session_prefix=", 0) == 0) logged = true;
    }
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST_F(PayloadTest, EachPayloadFromOneTemplateIsPrefixedOnce) {
  const Json template_ = J(R"({"from": {"email": "a@b.c"}, "message": ""})");
  const std::string before = bytes(template_);
  const PayloadSettings settings{.session_prefix = "gpt-4o",
                                 .session_prefix_fields = {{"from.email"}}};
  for (int i = 0; i < 2; ++i) {
    const Json payload = _build_service_payload(template_, "turn", settings);
    EXPECT_EQ(payload["from"]["email"], "gpt-4o-a@b.c");
  }
  EXPECT_EQ(bytes(template_), before);
}

TEST_F(PayloadTest, PrefixSeesTheOverriddenEmail) {
  env::ScopedOverride variable("VELTRIX_TESTER_FROM_EMAIL", "env@x.io");
  const Json payload =
      _build_service_payload(J(R"({"from": {"email": "t@x.io"}})"), "hi",
                             {.session_prefix = "p", .session_prefix_fields = {{"from.email"}}});
  EXPECT_EQ(payload["from"]["email"], "p-env@x.io");
}

// The message is placed before prefixing. A null leaf would have been skipped as empty, so
// "p-hello" shows that the order is placement first, then prefix.
TEST_F(PayloadTest, PrefixFieldMayNameTheUserMessage) {
  const Json payload =
      _build_service_payload(J(R"({"message": null})"), "hello",
                             {.session_prefix = "p", .session_prefix_fields = {{"message"}}});
  EXPECT_EQ(payload["message"], "p-hello");
}

// ---------------------------------------------------------------------------------------------
// _parse_tool_calls_from_response
// ---------------------------------------------------------------------------------------------

struct ToolCase {
  std::string name;
  // Text of a reply's tool_calls value, parsed per row; it is an array in most rows, but null,
  // object and text rows test the other kinds.
  std::string calls;
  std::string parameters;
  std::vector<std::string> expected_names;
  std::string expected_parameters;  // compact form: member order matters
};

// A text item is a name. An object item adds its name when one is present and not null, rendered
// as text, so true gives "True" and "" stays "". Its arguments merge only when they are a string
// holding a JSON object; later keys win in place and new ones are appended, so x goes 0 to 1 to 2
// and y lands after z. Other items, non-array calls and unusable arguments add nothing, but the
// name is kept.
TEST(ParseToolCallsTest, Table) {
  const ToolCase cases[] = {
      {"names and merged arguments in order",
       R"(["a", {"name": "b", "arguments": "{\"x\": 1}"},
           {"name": "c", "arguments": "{\"x\": 2, \"y\": 3}"}])",
       R"({"x": 0, "z": 9})",
       {"a", "b", "c"},
       R"({"x": 2, "z": 9, "y": 3})"},
      {"malformed arguments keep the name",
       R"([{"name": "bad", "arguments": "{x"}, {"name": "arr", "arguments": "[1]"},
           {"name": "blank", "arguments": "  \n"}, {"name": "obj", "arguments": {"k": 1}},
           {"name": "num", "arguments": 5}, {"name": "text", "arguments": "\"s\""}])",
       "null",
       {"bad", "arr", "blank", "obj", "num", "text"},
       "{}"},
      {"arguments without a name are merged",
       R"([{"arguments": "{\"k\": 1}"}, {"name": null, "arguments": "{\"j\": 2}"}])",
       "null",
       {},
       R"({"k": 1, "j": 2})"},
      {"empty name", R"([{"name": ""}, ""])", "null", {"", ""}, "{}"},
      {"other items ignored", R"([1, true, null, ["a"], 2.5])", "null", {}, "{}"},
      {"names of other kinds",
       R"([{"name": 5}, {"name": 1.5}, {"name": true}, {"name": ["a"]}, {"name": {"k": 1}}])",
       "null",
       {"5", "1.5", "True", "[\"a\"]", "{\"k\": 1}"},
       "{}"},
      {"null calls keep parameters",
       "null",
       R"({"a": 1, "b": {"c": 2}})",
       {},
       R"({"a": 1, "b": {"c": 2}})"},
      {"object calls keep parameters", R"({"name": "x"})", R"({"a": 1})", {}, R"({"a": 1})"},
      {"text calls", R"("a,b")", "null", {}, "{}"},
      {"empty parameters", R"(["a"])", "{}", {"a"}, "{}"},
      {"arguments nested arguments stay nested",
       R"([{"name": "t", "arguments": "{\"filter\": {\"a\": [1, 2]}}"}])",
       "null",
       {"t"},
       R"({"filter": {"a": [1, 2]}})"},
      {"too deep arguments are ignored",
       R"([{"name": "t", "arguments": "{\"a\": )" + nested_arrays(MAX_JSON_NESTING) + "}\"}]",
       "null",
       {"t"},
       "{}"},
  };
  for (const auto& c : cases) {
    const Json calls = J(c.calls);
    const Json parameters = J(c.parameters);
    // Returns the names and a merged map kept apart from the parameters passed in. The next lines
    // check both, then check that the input is unchanged.
    const auto [names, merged] = _parse_tool_calls_from_response(calls, parameters);
    EXPECT_EQ(names, c.expected_names) << c.name;
    EXPECT_EQ(bytes(merged), c.expected_parameters) << c.name;
    EXPECT_EQ(bytes(parameters), bytes(J(c.parameters))) << c.name << ": input changed";
  }
}

// The arguments text holds a byte that is not valid UTF-8; that call's arguments are dropped, but
// its name "t" is still collected.
TEST(ParseToolCallsTest, ArgumentsThatAreNotUtf8AreIgnored) {
  const Json calls = Json::array({Json{{"name", "t"}, {"arguments", "{\"a\": \"\xff\"}"}}});
  const auto [names, merged] = _parse_tool_calls_from_response(calls);
  EXPECT_EQ(names, std::vector<std::string>{"t"});
  EXPECT_EQ(bytes(merged), "{}");
}

// Every empty value starts a new empty map (the call's arguments still merge into it); only a
// non-empty value that is not a map is refused.
TEST(ParseToolCallsTest, EmptyParametersOfAnyKindGiveANewMap) {
  // A single call whose arguments add "a": 1, so each row shows what that one key is merged into.
  const Json calls = J(R"([{"name": "t", "arguments": "{\"a\": 1}"}])");
  // Each row pairs a parameters text with the expected merge, or with nullptr when a TypeError is
  // expected. 0, 0.0, "", false, [] and null all count as empty, while [{}] and -0.5 do not.
  const std::pair<const char*, const char*> cases[] = {
      {"null", R"({"a": 1})"}, {"{}", R"({"a": 1})"},
      {"[]", R"({"a": 1})"},   {"false", R"({"a": 1})"},
      {"0", R"({"a": 1})"},    {"0.0", R"({"a": 1})"},
      {"\"\"", R"({"a": 1})"}, {R"({"b": 2})", R"({"b": 2, "a": 1})"},
      {"[1]", nullptr},        {"[{}]", nullptr},
      {"\"x\"", nullptr},      {"true", nullptr},
      {"3", nullptr},          {"-0.5", nullptr},
  };
  for (const auto& [parameters, merged] : cases) {
    if (merged == nullptr) {
      EXPECT_THROW(_parse_tool_calls_from_response(calls, J(parameters)), TypeError) << parameters;
      continue;
    }
    const Json raw = J(parameters);
    const auto [names, result] = _parse_tool_calls_from_response(calls, raw);
    EXPECT_EQ(bytes(result), merged) << parameters;
    EXPECT_EQ(raw, J(parameters)) << parameters;  // the reply's own value is untouched
  }
  // With empty calls and parameters left at their default, the call must neither merge anything
  // nor throw.
  EXPECT_NO_THROW(_parse_tool_calls_from_response(J("[]")));
}

// ---------------------------------------------------------------------------------------------
// _extract_service_result
// ---------------------------------------------------------------------------------------------

struct ReplyCase {
  std::string name;
  std::string reply;
  std::string message;
  std::string sender;
  std::vector<std::string> tools;
  // The defaults let short rows leave out tools, parameters and tokens, which then expect an empty
  // list, "{}" and zero.
  std::string parameters = "{}";
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// A non-empty agent_response object decides. Its message is the last object item whose content is
// non-empty text and whose role is "assistant" or empty. Its sender is agent, tools come from
// inside it, and tokens are read from the root. Otherwise a present "message" decides, even null,
// with current_agent_name as sender; root tokens are not read there, so 3 gives 0. Next comes
// "response", when agent_name or tool_calls exists. Otherwise "content" is rendered: null gives
// "None", and non-ASCII in an object is escaped. Empty values give "", and a value past the signed
// 64-bit range gives 0.
TEST(ExtractServiceResultTest, Table) {
  const ReplyCase cases[] = {
      // Agent-response style.
      {"agent response decides over message and response",
       R"({"agent_response": {"messages": [{"role": "assistant", "content": "A"}], "agent": "ag",
           "tool_calls": ["t"], "tool_parameters": {"p": 1}},
           "message": "M", "response": "R", "agent_name": "n", "tool_calls": ["root"],
           "tool_parameters": {"root": 1}, "input_tokens": 10, "output_tokens": 20})",
       "A",
       "ag",
       {"t"},
       R"({"p": 1})",
       10,
       20},
      {"last qualifying message wins",
       R"({"agent_response": {"messages": [
           {"role": "assistant", "content": "A"}, {"role": "user", "content": "U"},
           {"content": "B"}, {"role": "assistant", "content": ""}]}})",
       "B", ""},
      {"roles that never qualify",
       R"({"agent_response": {"messages": [{"role": "assistant", "content": "A"},
           {"role": "Assistant", "content": "X"}, {"role": "tool", "content": "Y"},
           {"role": "system", "content": "Z"}]}})",
       "A", ""},
      {"empty roles qualify",
       R"({"agent_response": {"messages": [{"role": null, "content": "N"},
           {"role": false, "content": "F"}, {"role": "", "content": "E"}]}})",
       "E", ""},
      {"content parts never qualify",
       R"({"agent_response": {"messages": [{"role": "assistant", "content": "A"},
           {"role": "assistant", "content": [{"type": "text", "text": "P"}]},
           {"role": "assistant", "content": 5}, "text item", 7]}})",
       "A", ""},
      {"messages object gives no message",
       R"({"agent_response": {"messages": {"role": "assistant", "content": "A"}, "agent": "x"}})",
       "", "x"},
      {"messages text gives no message",
       R"({"agent_response": {"messages": "assistant", "agent": "x"}})", "", "x"},
      {"no messages", R"({"agent_response": {"agent": "x"}})", "", "x"},
      {"tokens inside agent_response are not read",
       R"({"agent_response": {"agent": "x", "input_tokens": 5, "output_tokens": 6}})", "", "x"},
      {"tokens that are not integers",
       R"({"agent_response": {"agent": "x"}, "input_tokens": "12", "output_tokens": 1.5})", "",
       "x"},
      {"null and boolean tokens",
       R"({"agent_response": {"agent": "x"}, "input_tokens": null, "output_tokens": true})", "",
       "x"},
      {"negative and huge tokens",
       R"({"agent_response": {"agent": "x"}, "input_tokens": -3,
           "output_tokens": 18446744073709551615})",
       "",
       "x",
       {},
       "{}",
       -3,
       0},
      {"agent of another kind", R"({"agent_response": {"agent": 5}})", "", "5"},
      {"null agent", R"({"agent_response": {"agent": null, "messages": []}})", "", ""},
      {"root tools ignored in agent-response style",
       R"({"agent_response": {"agent": "x"}, "tool_calls": ["root"],
           "tool_parameters": "not read"})",
       "", "x"},
      // Message style.
      {"empty agent_response falls through to message",
       R"({"agent_response": {}, "message": "M", "current_agent_name": "c", "tool_calls": ["t"],
           "tool_parameters": {"a": 1}, "input_tokens": 3})",
       "M",
       "c",
       {"t"},
       R"({"a": 1})"},
      {"empty agent_response of another kind", R"({"agent_response": "", "message": "M"})", "M",
       ""},
      {"null agent_response", R"({"agent_response": null, "message": "M"})", "M", ""},
      {"null message still decides",
       R"({"message": null, "response": "R", "agent_name": "n", "content": "C"})", "", ""},
      {"message of other kinds: number", R"({"message": 12, "current_agent_name": null})", "12",
       ""},
      {"message of other kinds: boolean", R"({"message": true})", "True", ""},
      {"message of other kinds: real", R"({"message": 2.0})", "2.0", ""},
      {"message of other kinds: array", R"({"message": [1, "a"]})", "[1, \"a\"]", ""},
      {"message of other kinds: object", R"({"message": {"k": "v"}})", "{\"k\": \"v\"}", ""},
      {"sender of another kind", R"({"message": "M", "current_agent_name": ["a"]})", "M",
       "[\"a\"]"},
      // Response style.
      {"response with agent_name", R"({"response": "R", "agent_name": "n", "content": "C"})", "R",
       "n"},
      {"response with tool_calls only",
       R"({"response": "R", "tool_calls": [{"name": "t", "arguments": "{\"q\": 1}"}]})",
       "R",
       "",
       {"t"},
       R"({"q": 1})"},
      {"null response and agent_name", R"({"response": null, "agent_name": null})", "", ""},
      {"empty response values", R"({"response": 0, "agent_name": false})", "", ""},
      {"response of other kinds", R"({"response": 3.5, "agent_name": 7})", "3.5", "7"},
      // Content fallback.
      {"response without agent_name or tool_calls", R"({"response": "R", "content": "C"})", "C",
       ""},
      {"only tool_calls", R"({"tool_calls": ["a", "b"]})", "", "", {"a", "b"}},
      {"content number", R"({"content": 7})", "7", ""},
      {"content real", R"({"content": 1.5})", "1.5", ""},
      {"content boolean", R"({"content": false})", "False", ""},
      {"content null", R"({"content": null})", "None", ""},
      {"content array", R"({"content": ["a"]})", "[\"a\"]", ""},
      {"content object", R"({"content": {"a": "á"}})", "{\"a\": \"\\u00e1\"}", ""},
      {"content text", R"({"content": "olá"})", "olá", ""},
      {"nothing known",
       R"({"status": "ok", "tool_parameters": {"a": 1}})",
       "",
       "",
       {},
       R"({"a": 1})"},
      {"empty reply", "{}", "", ""},
  };
  // Besides the decoded fields, every row must keep the reply unchanged as raw_response, with zero
  // latency, no error and success set.
  for (const auto& c : cases) {
    const Json reply = J(c.reply);
    const InteractionResult result = _extract_service_result(reply);
    EXPECT_EQ(result.assistant_message, c.message) << c.name;
    EXPECT_EQ(result.sender_agent, c.sender) << c.name;
    EXPECT_EQ(result.tool_calls, c.tools) << c.name;
    EXPECT_EQ(bytes(result.tool_parameters), c.parameters) << c.name;
    EXPECT_EQ(result.input_tokens, c.input_tokens) << c.name;
    EXPECT_EQ(result.output_tokens, c.output_tokens) << c.name;
    ASSERT_TRUE(result.raw_response.has_value()) << c.name;
    EXPECT_EQ(bytes(*result.raw_response), bytes(reply)) << c.name;
    EXPECT_EQ(result.latency_seconds, 0.0) << c.name;
    EXPECT_FALSE(result.error.has_value()) << c.name;
    EXPECT_TRUE(result.success) << c.name;
  }
}

// Refusals raise TypeError naming the kind found. A reply that is not an object is refused, and so
// is a non-empty agent_response that is not an object, since "" fell through earlier. A messages
// value that is null, a number or a boolean is refused, while an object or text gives no message.
// A non-empty tool_parameters that is not an object is refused in every style.
TEST(ExtractServiceResultTest, UnreadableRepliesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "Reply must be a JSON object, not array"},
      {"\"text\"", "Reply must be a JSON object, not string"},
      {"3", "Reply must be a JSON object, not number"},
      {"null", "Reply must be a JSON object, not null"},
      {"true", "Reply must be a JSON object, not boolean"},
      {R"({"agent_response": "hello"})", "Reply agent_response must be an object, not string"},
      {R"({"agent_response": 5})", "Reply agent_response must be an object, not number"},
      {R"({"agent_response": true})", "Reply agent_response must be an object, not boolean"},
      {R"({"agent_response": [1]})", "Reply agent_response must be an object, not array"},
      {R"({"agent_response": {"messages": null}})",
       "Reply agent_response.messages must be a list, not null"},
      {R"({"agent_response": {"messages": 3}})",
       "Reply agent_response.messages must be a list, not number"},
      {R"({"agent_response": {"messages": false}})",
       "Reply agent_response.messages must be a list, not boolean"},
      {R"({"agent_response": {"agent": "a", "tool_parameters": [1]}})",
       "Reply tool_parameters must be an object or empty, not array"},
      {R"({"message": "m", "tool_parameters": "x"})",
       "Reply tool_parameters must be an object or empty, not string"},
      {R"({"content": "c", "tool_parameters": 7})",
       "Reply tool_parameters must be an object or empty, not number"},
  };
  for (const auto& [reply, message] : cases) {
    try {
      _extract_service_result(J(reply));
      ADD_FAILURE() << reply;
    } catch (const TypeError& error) {
      EXPECT_EQ(error.what(), message) << reply;
    }
  }
}

// The arguments text "{bad" is dropped without any exception reaching the caller and without any
// record being logged.
TEST(ExtractServiceResultTest, CatchesNothingAndLogsNothing) {
  logging::LogCapture capture;
  _extract_service_result(J(R"({"message": "m", "tool_calls": [{"arguments": "{bad"}]})"));
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace veltrix_tester::turn_exchange
