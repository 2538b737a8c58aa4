// Service turns over real HTTP against the fake agent service on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "fakes/fake_agent_service.h"
#include "veltrix_tester/core/digest.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/turn_exchange.h"

namespace veltrix_tester::turn_exchange {
namespace {

using testing::FakeAgentService;
using testing::FakeReply;
using testing::ReceivedRequest;
using testing::ReplyStyle;
using testing::StyledReply;

// Fixtures are read with nlohmann's own parser: some nest deeper than json::parse accepts, to
// show that the code under test refuses them too.
Json J(std::string_view text) { return Json::parse(text.begin(), text.end()); }

// nested_arrays(3) yields "[[[]]]", so the nesting depth equals the argument.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A clock that moves by a fixed step every time it is read.
class SteppingClock : public Clock {
 public:
  // Each read returns the current value and then advances by step. With start 100 and step 2.5,
  // the reads give 100, then 102.5.
  SteppingClock(double start, double step) : next_(start), step_(step) {}
  double monotonic_seconds() const override {
    const double now = next_;
    // next_ and reads_ are mutable because the clock interface reads time through a const method.
    next_ += step_;
    ++reads_;
    return now;
  }
  // Wall-clock time is fixed at the epoch; only monotonic readings move.
  std::chrono::system_clock::time_point now() const override { return {}; }
  int reads() const { return reads_; }

 private:
  mutable double next_;
  double step_;
  mutable int reads_ = 0;
};

class ServiceTurnTest : public ::testing::Test {
 protected:
  // Baseline turn: the fake's default address, an empty header map, a template with an empty
  // "message" slot and a 5-second timeout. Tests override single fields.
  ServiceTurnOptions options(std::string user_message = "hi") const {
    return {.api_url = service_.url(),
            .headers = Json::object(),
            .data_template = J(R"({"message": ""})"),
            .user_message = std::move(user_message),
            .timeout = 5.0};
  }

  // Overrides VELTRIX_TESTER_FROM_EMAIL to no value for each test, so the machine's environment
  // cannot change the bodies checked below.
  env::ScopedOverride no_from_email_{"VELTRIX_TESTER_FROM_EMAIL", std::nullopt};
  FakeAgentService service_;
};

TEST_F(ServiceTurnTest, UnsignedTurnSendsCallerHeadersAndTheJsonBody) {
  service_.reply_in_style(ReplyStyle::kMessage, {.text = "Olá!", .agent = "triage"});
  auto turn = options("hello");
  turn.headers = J(R"({"Authorization": "Bearer t", "X-Trace": "abc"})");
  turn.data_template = J(R"({"type": "message", "message": "", "from": {"id": "u1"}})");
  const InteractionResult result = turn_exchange_service(turn);

  EXPECT_TRUE(result.success) << to_string(result);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.assistant_message, "Olá!");
  EXPECT_EQ(result.sender_agent, "triage");
  // The real clock is used here, so any completed round trip gives a positive latency.
  EXPECT_GT(result.latency_seconds, 0.0);
  ASSERT_TRUE(result.raw_response.has_value());
  EXPECT_EQ((*result.raw_response)["message"], "Olá!");

  ASSERT_EQ(service_.request_count(), 1u);
  const auto request = service_.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/messages");
  // The user message fills the template's "message" key. Key order is kept, and the body is
  // written with ", " and ": " separators.
  EXPECT_EQ(request.body, R"({"type": "message", "message": "hello", "from": {"id": "u1"}})");
  EXPECT_EQ(request.header("Authorization"), "Bearer t");
  EXPECT_EQ(request.header("X-Trace"), "abc");
  // Content-Type is added exactly once when the caller gives none, and no signature header appears
  // without hmac_config.
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header_count("Content-Type"), 1u);
  EXPECT_EQ(request.header_count("X-Signature"), 0u);
  // The caller's map is left as it was.
  EXPECT_EQ(json::to_request_body(turn.headers),
            R"({"Authorization": "Bearer t", "X-Trace": "abc"})");
}

TEST_F(ServiceTurnTest, AddressIsUsedUnchanged) {
  auto turn = options();
  // The path and the percent-encoded query arrive exactly as given, with no re-encoding.
  turn.api_url = service_.url("/bot/v2/messages?tenant=a%20b&x=1");
  EXPECT_TRUE(turn_exchange_service(turn).success);
  const auto request = service_.last_request();
  EXPECT_EQ(request.path, "/bot/v2/messages");
  EXPECT_EQ(request.query, "tenant=a%20b&x=1");
}

TEST_F(ServiceTurnTest, CallerContentTypeIsKept) {
  auto turn = options();
  // The caller's lower-case "content-type" counts as Content-Type, so no second one is added and
  // its charset survives.
  turn.headers = J(R"({"content-type": "application/json; charset=utf-8"})");
  EXPECT_TRUE(turn_exchange_service(turn).success);
  const auto request = service_.last_request();
  EXPECT_EQ(request.header_count("Content-Type"), 1u);
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ServiceTurnTest, SignatureCoversTheBytesReceived) {
  service_.require_signature("X-Signature", "s3cret");
  auto turn = options("sign me");
  turn.hmac_config = HmacConfig{"X-Signature", "s3cret"};
  // The template has no "message" key, and the body still gets signed. The check below recomputes
  // the HMAC over the bytes the service received.
  turn.data_template = J(R"({"from": {"id": "u"}, "attachments": [{"contentType": "text"}]})");
  turn.session_prefix = "gpt-4o";
  turn.session_prefix_fields = {{"from.id"}};
  const InteractionResult result = turn_exchange_service(turn);
  EXPECT_TRUE(result.success) << to_string(result);

  const auto request = service_.last_request();
  EXPECT_EQ(request.header_count("X-Signature"), 1u);
  const std::string expected_signature = digest::hmac_sha256_hex("s3cret", request.body);
  EXPECT_EQ(request.header("X-Signature"), expected_signature);
  // 64 hex digits are the 32-byte SHA-256 digest.
  EXPECT_EQ(expected_signature.size(), 64u);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The session prefix is joined to from.id with a hyphen: "gpt-4o" and "u" give "gpt-4o-u".
  EXPECT_EQ(service_.from_ids(), std::vector<std::string>{"gpt-4o-u"});
}

TEST_F(ServiceTurnTest, NonAsciiIsEscapedAndSignedSo) {
  auto turn = options("á");
  turn.hmac_config = HmacConfig{"X-Sig", "key"};
  const InteractionResult result = turn_exchange_service(turn);
  EXPECT_TRUE(result.success) << to_string(result);
  const auto request = service_.last_request();
  EXPECT_EQ(request.body, "{\"message\": \"\\u00e1\"}");
  EXPECT_EQ(request.header("X-Sig"), digest::hmac_sha256_hex("key", "{\"message\": \"\\u00e1\"}"));
  // Beyond the basic plane: a surrogate pair.
  turn.user_message = "\xF0\x9F\x98\x80";
  EXPECT_TRUE(turn_exchange_service(turn).success);
  // A code point above the basic plane is written as a pair of escapes.
  EXPECT_EQ(service_.last_request().body, "{\"message\": \"\\ud83d\\ude00\"}");
}

TEST_F(ServiceTurnTest, SignatureReplacesCallerHeaderOfAnyLetterCase) {
  service_.require_signature("X-Signature", "k");
  auto turn = options();
  // The caller supplies the signature name in two letter cases. Both are dropped, one computed
  // header is sent, and unrelated headers are kept.
  turn.headers = J(R"({"x-signature": "forged", "X-Other": "1", "X-SIGNATURE": "forged too"})");
  turn.hmac_config = HmacConfig{"X-Signature", "k"};
  const InteractionResult result = turn_exchange_service(turn);
  EXPECT_TRUE(result.success) << to_string(result);
  const auto request = service_.last_request();
  EXPECT_EQ(request.header_count("x-signature"), 1u);
  EXPECT_EQ(request.header("X-Signature"), digest::hmac_sha256_hex("k", request.body));
  EXPECT_EQ(request.header("X-Other"), "1");
}

TEST_F(ServiceTurnTest, OneHeadersMapServesTwoSignedTurns) {
  service_.require_signature("X-Signature", "k");
  const Json headers = J(R"({"X-Api-Key": "abc"})");
  auto first = options("first");
  first.headers = headers;
  first.hmac_config = HmacConfig{"X-Signature", "k"};
  // The second turn copies the first, so both share the same header map contents.
  auto second = first;
  second.user_message = "second";
  EXPECT_TRUE(turn_exchange_service(first).success);
  EXPECT_TRUE(turn_exchange_service(second).success);
  EXPECT_EQ(json::to_request_body(first.headers), json::to_request_body(headers));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Signatures differ because the bodies differ. Each request has one signature header, and
  // first.headers is left without one.
  EXPECT_NE(requests[0].header("X-Signature"), requests[1].header("X-Signature"));
  EXPECT_EQ(requests[1].header("X-Signature"), digest::hmac_sha256_hex("k", requests[1].body));
  EXPECT_EQ(requests[1].header_count("X-Signature"), 1u);
}

TEST_F(ServiceTurnTest, UnsignedRequestIsRejectedBySigningService) {
  service_.require_signature("X-Signature", "k");
  const InteractionResult result = turn_exchange_service(options());
  EXPECT_FALSE(result.success);
  // The error text follows "<status> Client Error: <reason> for url: <url>".
  EXPECT_EQ(result.error, "401 Client Error: Unauthorized for url: " + service_.url());
}

TEST_F(ServiceTurnTest, SecretGoesNowhereButTheKey) {
  const std::string secret = "very-secret-value-123";
  logging::LogCapture capture;
  // A 200 with an unparsable body and a 500 both fail. The secret must appear in neither record.
  for (const int status : {200, 500}) {
    service_.reply_raw(status, status == 200 ? "not json" : "oops");
    auto turn = options();
    turn.hmac_config = HmacConfig{"X-Signature", secret};
    const InteractionResult result = turn_exchange_service(turn);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(to_string(result).find(secret), std::string::npos);
  }
  // An unusable header name fails the turn without showing the secret.
  auto turn = options();
  // A header name containing spaces cannot be sent, so the turn fails. The secret still must not
  // leak into the record, any request or the log.
  turn.hmac_config = HmacConfig{"X Bad Name", secret};
  const InteractionResult bad = turn_exchange_service(turn);
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(to_string(bad).find(secret), std::string::npos);
  for (const auto& request : service_.requests()) {
    EXPECT_EQ(request.body.find(secret), std::string::npos);
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
  }
  EXPECT_EQ(capture.text().find(secret), std::string::npos);
}

TEST_F(ServiceTurnTest, HeaderValuesOfOtherKinds) {
  auto turn = options();
  // Numbers are sent as their decimal text and booleans as "True" or "False".
  turn.headers = J(R"({"X-Count": 3, "X-Flag": true, "X-Off": false, "X-Ratio": 1.5})");
  EXPECT_TRUE(turn_exchange_service(turn).success);
  const auto request = service_.last_request();
  EXPECT_EQ(request.header("X-Count"), "3");
  EXPECT_EQ(request.header("X-Flag"), "True");
  EXPECT_EQ(request.header("X-Off"), "False");
  EXPECT_EQ(request.header("X-Ratio"), "1.5");

  service_.clear_requests();
  // null, array and object values are refused with a message naming the key and the kind. Headers
  // that are not a map are refused too.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"X-A": null})", "Header value for 'X-A' must be text, a number or a boolean, not null"},
      {R"({"X-A": ["v"]})",
       "Header value for 'X-A' must be text, a number or a boolean, not array"},
      {R"({"X-A": {"k": "v"}})",
       "Header value for 'X-A' must be text, a number or a boolean, not object"},
      {R"(["X-A", "v"])", "headers must be a map, not array"},
      {R"("X-A: v")", "headers must be a map, not string"},
  };
  for (const auto& [headers, message] : refused) {
    turn.headers = J(headers);
    const InteractionResult result = turn_exchange_service(turn);
    EXPECT_FALSE(result.success) << headers;
    EXPECT_EQ(result.error, message);
  }
  // None of the refused maps sent a request.
  EXPECT_EQ(service_.request_count(), 0u);

  // A null header map means no caller headers; Content-Type is still added.
  turn.headers = nullptr;  // no headers at all
  EXPECT_TRUE(turn_exchange_service(turn).success);
  EXPECT_EQ(service_.last_request().header("Content-Type"), "application/json");
}

TEST_F(ServiceTurnTest, HeaderInjectionIsRefused) {
  auto turn = options();
  // A value containing CR LF is refused before anything is sent.
  turn.headers = Json{{"X-A", "v\r\nX-Injected: 1"}};
  const InteractionResult result = turn_exchange_service(turn);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(ServiceTurnTest, ErrorStatusesGiveFailedRecordsWithoutDecoding) {
  for (const auto& [status, text] : std::vector<std::pair<int, std::string>>{
           {404, "404 Client Error: Not Found for url: "},
           {500, "500 Server Error: Internal Server Error for url: "},
           {400, "400 Client Error: Bad Request for url: "},
           {503, "503 Server Error: Service Unavailable for url: "}}) {
    // A JSON body that would parse: it must not reach the record.
    service_.reply_json(J(R"({"message": "error details", "current_agent_name": "x"})"), status);
    const InteractionResult result = turn_exchange_service(options());
    EXPECT_FALSE(result.success) << status;
    EXPECT_EQ(result.error, text + service_.url());
    EXPECT_FALSE(result.raw_response.has_value());
    EXPECT_EQ(result.assistant_message, "");
    EXPECT_EQ(result.sender_agent, "");
    EXPECT_GT(result.latency_seconds, 0.0);
  }
}

// A redirect is reported as one, never followed, whatever its body.
TEST_F(ServiceTurnTest, RedirectsAreReportedAndNotFollowed) {
  struct Case {
    int status;
    std::string location;  // empty: no Location header
    std::string message;   // after "<status> Redirect: "
  };
  // Case message values are what follow "<status> Redirect: ". The Location part appears only when
  // the reply carries that header.
  const std::string elsewhere = service_.url("/elsewhere");
  const Case cases[] = {
      {302, elsewhere,
       "Found for url: " + service_.url() + "; redirects are not followed (Location: " + elsewhere +
           ")"},
      {301, "https://other.example/x",
       "Moved Permanently for url: " + service_.url() +
           "; redirects are not followed (Location: "
           "https://other.example/x)"},
      {307, "", "Temporary Redirect for url: " + service_.url() + "; redirects are not followed"},
  };
  for (const Case& c : cases) {
    service_.clear_requests();
    service_.reply_with([&](const ReceivedRequest& request) {
      if (request.path == "/elsewhere") return FakeReply::json(J(R"({"message": "moved"})"));
      // The redirect reply's body is never read.
      FakeReply reply{c.status, R"({"message": "a body that must not be read"})"};
      if (!c.location.empty()) reply.headers = {{"Location", c.location}};
      return reply;
    });
    const InteractionResult result = turn_exchange_service(options());
    EXPECT_FALSE(result.success) << c.status;
    EXPECT_EQ(result.error, std::to_string(c.status) + " Redirect: " + c.message);
    EXPECT_FALSE(result.raw_response.has_value());
    // A count of one shows that /elsewhere was never requested.
    EXPECT_EQ(service_.request_count(), 1u);  // not followed
  }
}

TEST_F(ServiceTurnTest, SuccessfulStatusesBelow400AreRead) {
  // A 201 is read like a 200.
  service_.reply_json(J(R"({"message": "created"})"), 201);
  const InteractionResult result = turn_exchange_service(options());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.assistant_message, "created");
}

TEST_F(ServiceTurnTest, HtmlBodyGivesDecodingFailure) {
  // A 200 with an HTML body fails at decoding. The error carries the parser's "syntax error" text,
  // and there is still no raw_response.
  service_.reply_raw(200, "<html><body>Bad gateway</body></html>");
  const InteractionResult result = turn_exchange_service(options());
  EXPECT_FALSE(result.success);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->find("syntax error"), std::string::npos) << *result.error;
  EXPECT_FALSE(result.raw_response.has_value());
  EXPECT_GT(result.latency_seconds, 0.0);
}

TEST_F(ServiceTurnTest, SlowServiceTimesOutAfterAboutTheTimeOut) {
  // The service waits 3 s against a 0.3 s timeout.
  service_.set_delay(std::chrono::milliseconds(3000));
  auto turn = options();
  turn.timeout = 0.3;
  const auto start = std::chrono::steady_clock::now();
  const InteractionResult result = turn_exchange_service(turn);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Read timed out. (read timeout=0.3)");
  // Latency covers about the timeout and never more than the wall time the caller measured.
  EXPECT_GE(result.latency_seconds, 0.25);
  EXPECT_LE(result.latency_seconds, elapsed);
  // Back well before the slow service would have answered.
  EXPECT_LT(elapsed, 2.5);
}

TEST_F(ServiceTurnTest, DelayWithinTheTimeOutIsWaitedFor) {
  // 200 ms fits within the 5 s timeout, so the turn waits for the reply and succeeds.
  service_.set_delay(std::chrono::milliseconds(200));
  const InteractionResult result = turn_exchange_service(options());
  EXPECT_TRUE(result.success) << to_string(result);
  EXPECT_GE(result.latency_seconds, 0.19);
}

TEST_F(ServiceTurnTest, UnusableAddressesGiveFailedRecords) {
  // An empty address, one without a scheme, and one with an unsupported scheme. None sends a
  // request, yet each still records a latency.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid URL '': No scheme supplied. Perhaps you meant https://?"},
      {"127.0.0.1:8080/api",
       "Invalid URL '127.0.0.1:8080/api': No scheme supplied. Perhaps you "
       "meant https://127.0.0.1:8080/api?"},
      {"ftp://127.0.0.1/x", "No connection adapters were found for 'ftp://127.0.0.1/x'"},
  };
  for (const auto& [url, message] : cases) {
    auto turn = options();
    turn.api_url = url;
    const InteractionResult result = turn_exchange_service(turn);
    EXPECT_FALSE(result.success) << url;
    EXPECT_EQ(result.error, message);
    EXPECT_GE(result.latency_seconds, 0.0);
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(ServiceTurnTest, RefusedConnectionGivesFailedRecord) {
  auto turn = options();
  {
    // The service is destroyed at the end of this block, so its port no longer accepts connections
    // when the turn runs.
    FakeAgentService gone;
    turn.api_url = gone.url();
  }
  const InteractionResult result = turn_exchange_service(turn);
  EXPECT_FALSE(result.success);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->find("Connection error"), std::string::npos) << *result.error;
}

TEST_F(ServiceTurnTest, InvalidTimeOutsFailTheTurnWithoutSending) {
  // Zero, negative, NaN and infinite timeouts are all refused before sending. Each error starts
  // with the same prefix followed by the value.
  for (const double timeout : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
    auto turn = options();
    turn.timeout = timeout;
    const InteractionResult result = turn_exchange_service(turn);
    EXPECT_FALSE(result.success) << timeout;
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->rfind("timeout must be a positive number of seconds, not ", 0), 0u);
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(ServiceTurnTest, LatencyRunsFromTheStartToTheReply) {
  // The clock is read once at the start and once at the reply: 100 then 102.5 gives a latency of
  // 2.5 and exactly two reads.
  const SteppingClock clock(100.0, 2.5);
  auto turn = options();
  turn.clock = &clock;
  const InteractionResult result = turn_exchange_service(turn);
  EXPECT_TRUE(result.success);
  EXPECT_DOUBLE_EQ(result.latency_seconds, 2.5);
  EXPECT_EQ(clock.reads(), 2);

  // Starting at 10 with step 0.75, a failed turn still measures a positive latency.
  const SteppingClock failing_clock(10.0, 0.75);
  service_.reply_raw(500, "");
  turn.clock = &failing_clock;
  const InteractionResult failed = turn_exchange_service(turn);
  EXPECT_FALSE(failed.success);
  EXPECT_GT(failed.latency_seconds, 0.0);
}

TEST_F(ServiceTurnTest, PayloadSettingsReachTheService) {
  auto turn = options("q");
  // The template has no top-level "message" but has a "data" object, so the text goes into
  // data.text. The prefix applies to both listed fields.
  turn.data_template = J(R"({"from": {"id": "u7", "email": "a@b.c"}, "data": {"kind": "wa"}})");
  turn.model_override = "claude-x";
  turn.prompt_dialect_enabled = false;
  turn.session_prefix = "claude-x-doff";
  turn.session_prefix_fields = {{"from.email", "from.id"}};
  EXPECT_TRUE(turn_exchange_service(turn).success);
  // model_override and prompt_dialect_enabled are appended after the template's keys, in that
  // order.
  EXPECT_EQ(service_.last_request().body,
            R"({"from": {"id": "claude-x-doff-u7", "email": "claude-x-doff-a@b.c"}, )"
            R"("data": {"kind": "wa", "text": "q"}, "model_override": "claude-x", )"
            R"("prompt_dialect_enabled": false})");
  EXPECT_EQ(service_.from_ids(), std::vector<std::string>{"claude-x-doff-u7"});
  EXPECT_EQ(service_.user_messages(), std::vector<std::string>{"q"});
}

TEST_F(ServiceTurnTest, FourReplyStylesOverTheWire) {
  // One reply rendered in each of four wire styles. The parsed results differ only where a style
  // cannot carry a field.
  const StyledReply reply{
      .text = "answer",
      .agent = "billing",
      .tool_calls = J(R"(["lookup", {"name": "pay", "arguments": "{\"n\": 2}"}])"),
      .tool_parameters = J(R"({"n": 1, "m": 3})"),
      .input_tokens = 11,
      .output_tokens = 22};
  struct Case {
    ReplyStyle style;
    std::string sender;
    std::vector<std::string> tools;
    std::string parameters;
    std::int64_t input_tokens;
  };
  // The bare string "lookup" and the object named "pay" both become tool names. The reply's
  // tool_parameters {"n": 1, "m": 3} merge with pay's arguments {"n": 2}, and the arguments win,
  // giving {"n": 2, "m": 3}. Only the agent_response style carries token counts. The content style
  // carries no sender and no tools, so its parameters are "{}".
  const Case cases[] = {
      {ReplyStyle::kAgentResponse, "billing", {"lookup", "pay"}, R"({"n": 2, "m": 3})", 11},
      {ReplyStyle::kMessage, "billing", {"lookup", "pay"}, R"({"n": 2, "m": 3})", 0},
      {ReplyStyle::kResponse, "billing", {"lookup", "pay"}, R"({"n": 2, "m": 3})", 0},
      {ReplyStyle::kContent, "", {}, "{}", 0},
  };
  for (const auto& c : cases) {
    service_.reply_in_style(c.style, reply);
    const InteractionResult result = turn_exchange_service(options());
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.assistant_message, "answer");
    EXPECT_EQ(result.sender_agent, c.sender);
    EXPECT_EQ(result.tool_calls, c.tools);
    EXPECT_EQ(json::to_request_body(result.tool_parameters), c.parameters);
    EXPECT_EQ(result.input_tokens, c.input_tokens);
    // Output tokens are 22 exactly where input tokens are 11, otherwise 0.
    EXPECT_EQ(result.output_tokens, c.input_tokens == 0 ? 0 : 22);
  }
}

TEST_F(ServiceTurnTest, WritesNoLogLinesOfItsOwn) {
  logging::LogCapture capture;
  // A 500 reply and an empty address both fail, and neither may leave any log record.
  service_.reply_raw(500, "");
  turn_exchange_service(options());
  auto turn = options();
  turn.api_url = "";
  turn_exchange_service(turn);
  EXPECT_TRUE(capture.records().empty()) << capture.text();
}

TEST_F(ServiceTurnTest, ConcurrentTurnsStayApart) {
  service_.echo_in_style(ReplyStyle::kMessage);
  constexpr int kThreads = 4;
  constexpr int kTurns = 5;
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        // The message "group T turn I" puts T at index 6 ("group " is six characters). T stays
        // below 4, so one character is the group, which the loop below reads back.
        auto turn = options("group " + std::to_string(t) + " turn " + std::to_string(i));
        turn.data_template = J(R"({"from": {"id": "u"}, "message": ""})");
        turn.session_prefix = "g" + std::to_string(t);
        turn.session_prefix_fields = {{"from.id"}};
        turn.hmac_config = HmacConfig{"X-Signature", "k"};
        const InteractionResult result = turn_exchange_service(turn);
        if (result.success && result.assistant_message == turn.user_message) ++matched;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched.load(), kThreads * kTurns);
  EXPECT_EQ(service_.request_count(), static_cast<std::size_t>(kThreads * kTurns));
  for (const auto& request : service_.requests()) {
    const Json payload = request.payload();
    const std::string group = payload["message"].get<std::string>().substr(6, 1);
    // Each request's prefix must match the group named in its own message, and its signature must
    // match its own body, so concurrent turns never mix settings.
    EXPECT_EQ(payload["from"]["id"], "g" + group + "-u");
    EXPECT_EQ(request.header("X-Signature"), digest::hmac_sha256_hex("k", request.body));
  }
}

// ---------------------------------------------------------------------------------------------
// HTTPS with a self-signed certificate
// ---------------------------------------------------------------------------------------------

TEST(ServiceTurnTlsTest, SelfSignedCertificateNeedsVerificationOff) {
  // A local HTTPS fake with a self-signed certificate. Default verification rejects it with an
  // "SSL error: " prefix; skip_tls_verify lets the same turn through.
  FakeAgentService secure({.https = true});
  secure.reply_in_style(ReplyStyle::kResponse, {.text = "secure hello", .agent = "tls"});
  ServiceTurnOptions turn{.api_url = secure.url(),
                          .data_template = J(R"({"message": ""})"),
                          .user_message = "hi",
                          .timeout = 5.0};
  ASSERT_EQ(turn.api_url.rfind("https://127.0.0.1:", 0), 0u);

  const InteractionResult verified = turn_exchange_service(turn);
  EXPECT_FALSE(verified.success);
  ASSERT_TRUE(verified.error.has_value());
  EXPECT_EQ(verified.error->rfind("SSL error: ", 0), 0u) << *verified.error;

  turn.skip_tls_verify = true;
  const InteractionResult unverified = turn_exchange_service(turn);
  EXPECT_TRUE(unverified.success) << to_string(unverified);
  EXPECT_EQ(unverified.assistant_message, "secure hello");
  EXPECT_EQ(secure.last_request().body, R"({"message": "hi"})");
}

// ---------------------------------------------------------------------------------------------
// Malformed templates and replies: every one yields a record.
// ---------------------------------------------------------------------------------------------

struct MalformedTemplateCase {
  std::string name;
  std::string template_text;
  // Whether the turn is expected to succeed; when it does not, the record must carry a non-empty
  // error.
  bool success;
};

TEST_F(ServiceTurnTest, MalformedTemplatesEachYieldARecord) {
  // Non-object templates fail, and so do attachments entries that are not objects. Nesting 100000
  // deep fails. MAX_JSON_NESTING - 1 arrays inside the top object give a total depth of
  // MAX_JSON_NESTING, which is accepted. Fields of unexpected kinds and odd keys still succeed.
  const MalformedTemplateCase cases[] = {
      {"array", "[]", false},
      {"text", "\"{}\"", false},
      {"number", "42", false},
      {"null", "null", false},
      {"boolean", "true", false},
      {"text attachment", R"({"attachments": ["hello"]})", false},
      {"number attachment", R"({"attachments": [1]})", false},
      {"true attachment", R"({"attachments": [true]})", false},
      {"list attachment", R"({"attachments": [["x"]]})", false},
      {"very deep", "{\"message\": \"\", \"x\": " + nested_arrays(100000) + "}", false},
      {"just deep enough",
       "{\"message\": \"\", \"x\": " + nested_arrays(MAX_JSON_NESTING - 1) + "}", true},
      {"data of another kind", R"({"data": [1], "from": 5, "message": {"a": 1}})", true},
      {"attachments of another kind", R"({"attachments": "x", "data": null})", true},
      {"from of another kind", R"({"from": ["a"], "message": ""})", true},
      {"odd keys", R"({"": 1, "\u0000": null, "message": ""})", true},
  };
  for (const auto& c : cases) {
    auto turn = options();
    turn.data_template = J(c.template_text);
    turn.session_prefix = "p";
    // The prefix paths include ones that are missing or point at non-text values in several cases.
    // These must not turn a passing template into a failure.
    turn.session_prefix_fields = {{"from.id", "data.x", "message"}};
    const InteractionResult result = turn_exchange_service(turn);
    EXPECT_EQ(result.success, c.success) << c.name << ": " << to_string(result);
    EXPECT_EQ(result.error.has_value(), !c.success) << c.name;
    if (result.error) {
      EXPECT_FALSE(result.error->empty()) << c.name;
    }
  }
}

struct MalformedReplyCase {
  std::string name;
  std::string body;
  bool success;
  // Expected assistant_message when the case succeeds; empty by default.
  std::string message = "";
};

TEST_F(ServiceTurnTest, MalformedRepliesEachYieldARecord) {
  const MalformedReplyCase cases[] = {
      {"empty body", "", false},
      {"blank body", "  \n", false},
      {"array", "[]", false},
      {"text", "\"hello\"", false},
      {"number", "42", false},
      {"null", "null", false},
      {"truncated", R"({"message": "hel)", false},
      {"trailing garbage", R"({"message": "m"} x)", false},
      {"invalid utf-8", "{\"message\": \"\xff\xfe\"}", false},
      {"overlong utf-8", "{\"message\": \"\xc0\xaf\"}", false},
      {"lone surrogate escape", R"({"message": "\ud800"})", false},
      {"nul byte", std::string("{\"message\": \"a\0b\"}", 18), false},
      {"very deep arrays", nested_arrays(200000), false},
      {"very deep objects",
       [] {
         // Builds 100000 nested objects, each opened with {"a": and all closed after a final 1.
         std::string body;
         for (int i = 0; i < 100000; ++i) body += "{\"a\": ";
         body += "1";
         body += std::string(100000, '}');
         return body;
       }(),
       false},
      {"deep inside a message", "{\"message\": " + nested_arrays(MAX_JSON_NESTING) + "}", false},
      {"deep but allowed", "{\"content\": " + nested_arrays(MAX_JSON_NESTING - 1) + "}", true,
       nested_arrays(MAX_JSON_NESTING - 1)},
      {"agent_response text", R"({"agent_response": "x"})", false},
      {"agent_response list", R"({"agent_response": [{"messages": []}]})", false},
      {"messages null", R"({"agent_response": {"messages": null}})", false},
      {"messages number", R"({"agent_response": {"messages": 1}})", false},
      {"tool_parameters list", R"({"message": "m", "tool_parameters": [1]})", false},
      {"messages of wrong kinds", R"({"agent_response": {"messages": [1, null, [], "x",
          {"role": 1, "content": "r"}, {"role": "assistant", "content": {"t": 1}}]}})",
       true, ""},
      {"tool calls of wrong kinds",
       R"({"message": "m", "tool_calls": [null, 1, {"name": {"x": [1]}, "arguments": "[{"},
          {"arguments": "{\"a\": {\"b\": null}}"}]})",
       true, "m"},
      {"escaped nul in text", R"({"message": "a\u0000b"})", true, std::string("a\0b", 3)},
      {"huge number", R"({"message": 1e400})", false},
      {"duplicate keys", R"({"message": "a", "message": "b"})", true, "b"},
      {"message with everything", R"({"message": {"deep": [[[["x"]]]]}, "current_agent_name": []})",
       true, R"({"deep": [[[["x"]]]]})"},
  };
  for (const auto& c : cases) {
    // Every case is a 200 labelled as JSON, so only the body decides the outcome.
    service_.reply_raw(200, c.body, "application/json");
    const InteractionResult result = turn_exchange_service(options());
    EXPECT_EQ(result.success, c.success) << c.name << ": " << result.error.value_or("");
    EXPECT_EQ(result.error.has_value(), !c.success) << c.name;
    if (result.success) {
      EXPECT_EQ(result.assistant_message, c.message) << c.name;
      EXPECT_TRUE(result.raw_response.has_value()) << c.name;
    } else {
      // Any failure keeps no raw_response and always carries a non-empty error.
      EXPECT_FALSE(result.raw_response.has_value()) << c.name;
      EXPECT_FALSE(result.error->empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrix_tester::turn_exchange
