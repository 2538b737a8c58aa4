// The fake agent service itself: later tests and the example rely on what it records and on
// how it answers.
#include "fakes/fake_agent_service.h"

#include <gtest/gtest.h>

#include <chrono>

#include "veltrix_tester/core/digest.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/http.h"

namespace veltrix_tester::testing {
namespace {

// Every request in these tests uses a 5-second timeout. verify_tls can be turned off for the
// self-signed HTTPS case.
http::Response post(const std::string& url, const std::string& body, http::Headers headers = {},
                    bool verify_tls = true) {
  http::Request request;
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  request.timeout_seconds = 5;
  request.verify_tls = verify_tls;
  return http::send(request);
}

// With no handler set, the service takes the user message (here the first attachment's content)
// and returns it as the last message under agent_response, with the agent "fake_agent".
TEST(FakeAgentServiceTest, DefaultReplyEchoesInTheAgentResponseStyle) {
  FakeAgentService service;
  const auto response = post(service.url(), R"({"attachments": [{"content": "ping"}]})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  const Json reply = json::parse(response.body);
  EXPECT_EQ(reply["agent_response"]["messages"].back()["content"], "ping");
  EXPECT_EQ(reply["agent_response"]["agent"], "fake_agent");
}

// Each style writes its fields in a fixed order, which the exact string comparisons depend on.
// kAgentResponse puts a placeholder user message before the reply and places the token counts
// outside agent_response. kResponse built from text alone falls back to agent "fake_agent" and an
// empty tool list. kContent keeps only the text.
TEST(FakeAgentServiceTest, StyledBodies) {
  const StyledReply reply{.text = "t",
                          .agent = "a",
                          .tool_calls = Json::array({"x"}),
                          .tool_parameters = Json{{"k", 1}},
                          .input_tokens = 1,
                          .output_tokens = 2};
  EXPECT_EQ(json::to_request_body(styled_reply_body(ReplyStyle::kAgentResponse, reply)),
            R"j({"agent_response": {"messages": [{"role": "user", "content": "(user message)"}, )j"
            R"({"role": "assistant", "content": "t"}], "agent": "a", "tool_calls": ["x"], )"
            R"("tool_parameters": {"k": 1}}, "input_tokens": 1, "output_tokens": 2})");
  EXPECT_EQ(json::to_request_body(styled_reply_body(ReplyStyle::kMessage, reply)),
            R"({"message": "t", "current_agent_name": "a", "tool_calls": ["x"], )"
            R"("tool_parameters": {"k": 1}})");
  EXPECT_EQ(json::to_request_body(styled_reply_body(ReplyStyle::kResponse, {.text = "t"})),
            R"({"response": "t", "agent_name": "fake_agent", "tool_calls": []})");
  EXPECT_EQ(json::to_request_body(styled_reply_body(ReplyStyle::kContent, reply)),
            R"({"content": "t"})");
}

// Sources are tried in order of precedence: attachments[0].content first, then data.text, then
// message. A payload with none of them, or one that is not an object, gives an empty string.
TEST(FakeAgentServiceTest, UserMessageOfEachPayloadShape) {
  EXPECT_EQ(user_message_of(json::parse(R"({"attachments": [{"content": "a"}], "message": "m"})")),
            "a");
  EXPECT_EQ(user_message_of(json::parse(R"({"data": {"text": "d"}, "message": "m"})")), "d");
  EXPECT_EQ(user_message_of(json::parse(R"({"message": "m"})")), "m");
  EXPECT_EQ(user_message_of(json::parse(R"({"other": 1})")), "");
  EXPECT_EQ(user_message_of(json::parse("[1]")), "");
}

// The handler sees the raw body, and the URL is split into path and query. Header lookup ignores
// case, so "X-Test" is read back as "x-test". A body that is not JSON is still recorded, with a
// null payload, and from_ids lists only payloads that have from.id. last_request throws once the
// record has been cleared.
TEST(FakeAgentServiceTest, RecordsRawRequestsAndAnswersByFunction) {
  FakeAgentService service;
  service.reply_with([](const ReceivedRequest& request) {
    return FakeReply{418, "echo:" + request.body, "text/plain"};
  });
  const auto response =
      post(service.url("/reset?session=1"), "{\"from\": {\"id\": 7}}", {{"X-Test", "v"}});
  EXPECT_EQ(response.status, 418);
  EXPECT_EQ(response.body, "echo:{\"from\": {\"id\": 7}}");
  post(service.url(), "not json");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/reset");
  EXPECT_EQ(requests[0].query, "session=1");
  EXPECT_EQ(requests[0].header("x-test"), "v");
  EXPECT_EQ(requests[0].body, "{\"from\": {\"id\": 7}}");
  EXPECT_TRUE(service.payloads()[1].is_null());
  EXPECT_EQ(service.from_ids(), std::vector<std::string>{"7"});
  EXPECT_EQ(service.last_request().body, "not json");
  service.clear_requests();
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_THROW(service.last_request(), std::runtime_error);
}

// The signature is the HMAC-SHA256 hex digest of the raw body under the key, and the header name
// is matched without regard to case. A missing header, a wrong key, or a body changed by one
// trailing space all give 401 with the error "invalid signature". accept_unsigned turns the check
// off again.
TEST(FakeAgentServiceTest, SignatureCheck) {
  FakeAgentService service;
  service.require_signature("X-Signature", "k");
  const std::string body = R"({"message": "m"})";
  const std::string good = digest::hmac_sha256_hex("k", body);
  EXPECT_EQ(post(service.url(), body, {{"X-Signature", good}}).status, 200);
  EXPECT_EQ(post(service.url(), body, {{"x-signature", good}}).status, 200);
  EXPECT_EQ(post(service.url(), body).status, 401);
  EXPECT_EQ(post(service.url(), body, {{"X-Signature", digest::hmac_sha256_hex("j", body)}}).status,
            401);
  EXPECT_EQ(post(service.url(), body + " ", {{"X-Signature", good}}).status, 401);
  const auto rejected = post(service.url(), body, {{"X-Signature", "0"}});
  EXPECT_EQ(json::parse(rejected.body)["error"], "invalid signature");
  EXPECT_EQ(service.request_count(), 6u);  // rejected requests are recorded too
  service.accept_unsigned();
  EXPECT_EQ(post(service.url(), body).status, 200);
}

// The client gives up after 0.2 s while the handler is still in its 30 s delay. Leaving the block
// destroys the service, and the 10 s bound shows that shutdown interrupts the delay instead of
// waiting it out.
TEST(FakeAgentServiceTest, DelayedReplyIsCutShortOnShutdown) {
  const auto start = std::chrono::steady_clock::now();
  {
    FakeAgentService service;
    service.set_delay(std::chrono::seconds(30));
    http::Request request;
    request.url = service.url();
    request.timeout_seconds = 0.2;
    EXPECT_THROW(http::send(request), RequestFailure);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// With certificate verification on, the self-signed certificate makes the request fail with
// RequestFailure. Only with verification off does it get through, and its message "x" is recorded.
TEST(FakeAgentServiceTest, HttpsWithSelfSignedCertificate) {
  FakeAgentService service({.https = true});
  EXPECT_EQ(service.base_url(), "https://127.0.0.1:" + std::to_string(service.port()));
  EXPECT_THROW(post(service.url(), "{}"), RequestFailure);
  EXPECT_EQ(post(service.url(), R"({"message": "x"})", {}, false).status, 200);
  EXPECT_EQ(service.user_messages(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace veltrix_tester::testing
