/*
 * Tests the chat-completions clients against a local fake service that records each request and
 * answers with replies that the tests queue. The helpers two_messages and azure_client build a
 * fixed message list and an Azure-style client pointed at the fake's own key and endpoint. Each
 * test pushes replies, or installs a handler, then calls create or complete. It then checks what
 * the service recorded (path, api-version, key, JSON body) or the kind and text of the thrown
 * error. Queued replies are used in push order, so two pushes answer a client's first and second
 * calls. Several error tests check that the message text never contains the API key.
 */
#include "agents/chat_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "agents/api_error.h"
#include "agents/openai_client.h"
#include "fakes/fake_chat_service.h"
#include "veltrix_tester/core/json.h"

namespace agents {
namespace {

using veltrix_tester::testing::ChatReply;
using veltrix_tester::testing::FakeChatService;
using veltrix_tester::testing::RecordedRequest;

Json two_messages() {
  return Json::array(
      {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "é"}}});
}

// Takes the key and endpoint from the fake so its checks pass. The api_version here is what the
// body test expects the service to record, and only the timeout test lowers timeout_seconds.
std::unique_ptr<AzureOpenAI> azure_client(const FakeChatService& service,
                                          double timeout_seconds = kDefaultTimeoutSeconds) {
  return std::make_unique<AzureOpenAI>(
      AzureOpenAIOptions{.api_key = service.api_key(),
                         .azure_endpoint = service.azure_endpoint(),
                         .api_version = "2024-06-01",
                         .timeout_seconds = timeout_seconds});
}

// Optional fields appear only when set, and a zero temperature still counts as set. The expected
// strings also fix the key order as model, then messages, then the optional fields. messages
// defaults to an empty array when not given.
TEST(ChatCompletionTest, RequestBodyHoldsOnlyWhatIsSet) {
  EXPECT_EQ(veltrix_tester::json::to_request_body(
                request_body({.model = "m", .temperature = 0, .messages = Json::array()})),
            R"({"model": "m", "messages": [], "temperature": 0})");
  EXPECT_EQ(veltrix_tester::json::to_request_body(request_body({.model = "m", .temperature = 0.7})),
            R"({"model": "m", "messages": [], "temperature": 0.7})");
  EXPECT_EQ(veltrix_tester::json::to_request_body(request_body(
                {.model = "m", .tools = Json::array({"t"}), .tool_choice = Json("auto")})),
            R"({"model": "m", "messages": [], "tools": ["t"], "tool_choice": "auto"})");
}

// Unreserved characters (letters, digits, '-', '.', '_', '~') pass through. '/', '?', '=', '#' and
// space are encoded, so 'a/../b' stays one path segment, with each '/' turned into %2F.
TEST(ChatCompletionTest, PercentEncodingKeepsOneSegment) {
  EXPECT_EQ(percent_encode("gpt-4.1_x~"), "gpt-4.1_x~");
  EXPECT_EQ(percent_encode("a/../b?c=d#e f"), "a%2F..%2Fb%3Fc%3Dd%23e%20f");
}

// Leading and trailing spaces in the answer are kept, so create returns the content untouched.
TEST(AzureOpenAITest, PostsToTheDeploymentWithTheKeyHeader) {
  FakeChatService service;
  service.push(ChatReply::text("  an answer "));
  const auto client = azure_client(service);
  const auto content = client->chat.completions.create(
      {.model = "my-deployment", .temperature = 0, .messages = two_messages()});
  EXPECT_EQ(content, "  an answer ");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The model name becomes the deployment segment of the path, while the version and key travel
  // separately, as the fake records them.
  EXPECT_EQ(requests[0].path, "/openai/deployments/my-deployment/chat/completions");
  EXPECT_EQ(requests[0].api_version, "2024-06-01");
  EXPECT_EQ(requests[0].api_key, service.api_key());
  EXPECT_EQ(requests[0].body,
            R"({"model": "my-deployment", "messages": [{"role": "system", "content": "sys"}, )"
            R"({"role": "user", "content": "\u00e9"}], "temperature": 0})");
}

// Both trailing slashes are stripped, and timeout_seconds falls back to 120 when not set. A model
// with a space still reaches the service as 'gpt 4.1', so it was encoded into the path rather than
// breaking it.
TEST(AzureOpenAITest, EndpointLosesTrailingSlashesAndDeploymentIsEncoded) {
  FakeChatService service;
  AzureOpenAI client({.api_key = service.api_key(),
                      .azure_endpoint = service.azure_endpoint() + "//",
                      .api_version = "v"});
  EXPECT_EQ(client.azure_endpoint(), service.azure_endpoint());
  EXPECT_EQ(client.api_version(), "v");
  EXPECT_EQ(client.timeout_seconds(), 120.0);
  client.chat.completions.create({.model = "gpt 4.1", .messages = two_messages()});
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].model, "gpt 4.1");
}

// A null message content gives std::nullopt, not an empty string and not an error.
TEST(AzureOpenAITest, NullContentIsNone) {
  FakeChatService service;
  service.push(ChatReply::text(std::nullopt));
  EXPECT_EQ(azure_client(service)->chat.completions.create({.model = "d"}), std::nullopt);
}

// Five calls in a row on one client must share a single connection to the service.
TEST(AzureOpenAITest, KeepsOneConnectionAcrossRequests) {
  FakeChatService service;
  const auto client = azure_client(service);
  for (int i = 0; i < 5; ++i) client->chat.completions.create({.model = "d"});
  EXPECT_EQ(service.request_count(), 5u);
  EXPECT_EQ(service.connection_count(), 1u);
}

// One expected failure: kind is the class name that APIError::kind() reports, and message is the
// whole text of what().
struct FailureCase {
  const char* name;
  ChatReply reply;
  const char* kind;
  std::string message;
};

// Each case uses a fresh service, so only its one reply is seen. Status errors show a JSON body
// with single quotes and trim a plain-text body (' busy \n' becomes 'busy'). A reply with a bad
// shape is a plain APIError that names what is missing.
TEST(AzureOpenAITest, FailuresAreErrorsWithReadableMessages) {
  const FailureCase cases[] = {
      {"server error", ChatReply::error(500), "APIStatusError",
       "Error code: 500 - {'error': {'code': '500', 'message': 'Internal server error'}}"},
      {"plain-text error", ChatReply::raw(" busy \n", 503), "APIStatusError",
       "Error code: 503 - busy"},
      {"empty choices", ChatReply::empty_choices(), "APIError",
       "Chat completion reply has no choices"},
      {"no choices", ChatReply::raw(R"({"id": "x"})"), "APIError",
       "Chat completion reply has no choices"},
      {"no message", ChatReply::raw(R"({"choices": [{"index": 0}]})"), "APIError",
       "Chat completion reply has no message in its first choice"},
      {"content not text", ChatReply::message({{"role", "assistant"}, {"content", 3}}), "APIError",
       "Chat completion reply has a message content that is not text"},
      {"array body", ChatReply::raw("[1]"), "APIError",
       "Unreadable chat completion reply: not a JSON object"},
  };
  for (const auto& c : cases) {
    FakeChatService service;
    service.push(c.reply);
    try {
      azure_client(service)->chat.completions.create({.model = "d"});
      // Reached only if create returned without throwing.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const APIError& error) {
      EXPECT_STREQ(error.kind(), c.kind) << c.name;
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
  }
}

// Two replies are queued on one client: the first call gets the non-JSON body and the second the
// 404. This shows the client still makes requests after a failed parse and keeps the status on the
// error.
TEST(AzureOpenAITest, UnreadableBodyAndStatusAreKept) {
  FakeChatService service;
  service.push(ChatReply::raw("not json"));
  service.push(ChatReply::error(404, "DeploymentNotFound"));
  const auto client = azure_client(service);
  try {
    client->chat.completions.create({.model = "d"});
    FAIL();
  } catch (const APIError& error) {
    // rfind from position 0 tests that the message starts with this prefix.
    EXPECT_EQ(std::string(error.what()).rfind("Unreadable chat completion reply: ", 0), 0u);
  }
  try {
    client->chat.completions.create({.model = "d"});
    FAIL();
  } catch (const APIStatusError& error) {
    EXPECT_EQ(error.status(), 404);
  }
}

// The fake refuses any key but its own with 401, and the error text must not echo the key that was
// sent.
TEST(AzureOpenAITest, WrongKeyIsRefused) {
  FakeChatService service;
  AzureOpenAI client({.api_key = "not-the-right-key",
                      .azure_endpoint = service.azure_endpoint(),
                      .api_version = "v"});
  try {
    client.chat.completions.create({.model = "d"});
    FAIL();
  } catch (const APIStatusError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(std::string(error.what()).find("not-the-right-key"), std::string::npos);
  }
}

// The handler writes the request's key twice into the error body, and each occurrence must come
// out as ***.
TEST(AzureOpenAITest, KeyIsNeverShownInAnError) {
  FakeChatService service;
  service.set_handler([](const RecordedRequest& request) {
    return ChatReply::error(400, "bad key " + request.api_key + " and " + request.api_key);
  });
  try {
    azure_client(service)->chat.completions.create({.model = "d"});
    FAIL();
  } catch (const APIStatusError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Error code: 400 - {'error': {'code': '400', 'message': 'bad key *** and ***'}}");
  }
}

// Error replies built to break the error text: a body nested too deep to show, keys that the
// body escapes or that straddle the 500-character cut, terminal controls, a redirect. The message
// never holds the key, nor any 8 of its characters in a row.
TEST(AzureOpenAITest, HostileErrorBodiesGiveSafeMessages) {
  // The key is 24 characters and holds a backslash, so a JSON body must escape it and the key only
  // matches after the body is decoded.
  const std::string key = R"(sk-back\slash-0123456789)";
  // The 50000 nested brackets stay in the message only as the raw body's first 500 characters plus
  // '...'.
  const std::string deep = "{\"error\": " + std::string(50000, '[') + std::string(50000, ']') + "}";
  // With 495 filler characters the key starts at offset 495 and straddles the 500-character cut.
  // Masking comes first: 495 + 3 ('***') + 2 (' t') = 500, then '...' follows. In the JSON case,
  // the 7-character prefix {'e': ' plus 484 'y' puts the key at 491. Once masked, the shown body
  // is 496 characters and gets no '...'.
  const std::string x495(495, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* kind;
    std::string message;  // the whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"deep json", 500, deep, "APIStatusError",
       "Error code: 500 - " + deep.substr(0, 500) + "..."},
      {"key with a backslash, escaped by the body", 400,
       R"({"error": {"message": "bad key sk-back\\slash-0123456789"}})", "APIStatusError",
       "Error code: 400 - {'error': {'message': 'bad key ***'}}"},
      {"key written with unicode escapes", 400, R"({"m": "\u0073k-back\\slash-0123456789!"})",
       "APIStatusError", "Error code: 400 - {'m': '***!'}"},
      {"plain key across the cut", 503, x495 + key + " tail", "APIStatusError",
       "Error code: 503 - " + x495 + "***" + " t..."},
      {"json key across the cut", 400, R"({"e": ")" + std::string(484, 'y') + key + R"("})",
       "APIStatusError", "Error code: 400 - {'e': '" + std::string(484, 'y') + "***'}"},
      {"terminal controls", 503,
       "\x1b[2J\xc2\x9b"
       "31m busy\x07",
       "APIStatusError", "Error code: 503 - \\x1b[2J\\u009b31m busy\\x07"},
      {"key cut short in an unreadable reply", 200, R"({"choices": "sk-back\\slash-01234)",
       "APIError", ""},
      {"redirect", 302, "", "APIError", ""},
  };
  for (const Case& c : cases) {
    // The service is built with this key, so azure_client sends it on every request.
    FakeChatService service({.api_key = key});
    service.push(ChatReply::raw(c.body, c.status));
    try {
      azure_client(service)->chat.completions.create({.model = "d"});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const APIError& error) {
      const std::string message = error.what();
      EXPECT_STREQ(error.kind(), c.kind) << c.name;
      // An empty expected message means only the kind and the key check apply, as for the
      // truncated reply and the redirect.
      if (!c.message.empty()) {
        EXPECT_EQ(message, c.message) << c.name;
      }
      // An 8-character window slides over the 24-character key, 17 windows at offsets 0 to 16, so
      // even a partly masked or cut key is caught.
      for (std::size_t i = 0; i + 8 <= key.size(); ++i) {
        EXPECT_EQ(message.find(key.substr(i, 8)), std::string::npos) << c.name << ": " << message;
      }
    }
  }
}

// A 302 is an APIError, not an APIStatusError. Its text names the full URL with api-version, and
// the service sees exactly one request.
TEST(AzureOpenAITest, ARedirectIsReportedAsOneAndNotFollowed) {
  FakeChatService service;
  service.push(ChatReply::raw("", 302));
  try {
    azure_client(service)->chat.completions.create({.model = "d"});
    FAIL();
  } catch (const APIError& error) {
    EXPECT_EQ(std::string(error.what()),
              "302 Redirect: Found for url: " + service.azure_endpoint() +
                  "/openai/deployments/d/chat/completions?api-version=2024-06-01; redirects are "
                  "not followed");
  }
  EXPECT_EQ(service.requests().size(), 1u);
}

// The reply comes after 5 seconds while the read timeout is 0.3. The 4-second bound shows create
// gave up on its own timeout instead of waiting for the reply.
TEST(AzureOpenAITest, TimeOutFiresBeforeTheSlowServiceAnswers) {
  FakeChatService service;
  service.push(ChatReply::text("late").after(5.0));
  const auto client = azure_client(service, 0.3);
  const auto start = std::chrono::steady_clock::now();
  try {
    client->chat.completions.create({.model = "d"});
    FAIL();
  } catch (const APIConnectionError& error) {
    EXPECT_STREQ(error.what(), "Read timed out. (read timeout=0.3)");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// The endpoint belongs to a service destroyed at the end of the block, so nothing answers there.
// An empty endpoint fails the same way, as a connection error rather than a status error.
TEST(AzureOpenAITest, UnreachableServiceIsAConnectionError) {
  std::string endpoint;
  {
    FakeChatService service;
    endpoint = service.azure_endpoint();
  }
  AzureOpenAI client({.api_key = "k-123456789",
                      .azure_endpoint = endpoint,
                      .api_version = "v",
                      .timeout_seconds = 2});
  EXPECT_THROW(client.chat.completions.create({.model = "d"}), APIConnectionError);
  AzureOpenAI no_endpoint({.api_key = "k-123456789", .azure_endpoint = "", .api_version = "v"});
  EXPECT_THROW(no_endpoint.chat.completions.create({.model = "d"}), APIConnectionError);
}

// A trailing slash is dropped from base_url, and requests go to /v1/chat/completions. complete
// returns the whole reply JSON, usage included, not just the content. The tool-call reply has null
// content and 12 and 3 tokens.
TEST(OpenAITest, PostsToTheBaseUrlWithABearerKeyAndReturnsTheWholeReply) {
  FakeChatService service;
  service.push(ChatReply::tool_calls({{.name = "get_weather", .arguments = {{"city", "Paris"}}}},
                                     std::nullopt, 12, 3));
  OpenAI client({.api_key = service.api_key(), .base_url = service.openai_base_url() + "/"});
  EXPECT_EQ(client.base_url(), service.openai_base_url());
  const Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "get_weather"}}}}});
  const Json reply = client.complete({.model = "gpt-4o-mini",
                                      .messages = two_messages(),
                                      .tools = tools,
                                      .tool_choice = Json("auto")});
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].model, "gpt-4o-mini");
  EXPECT_EQ(requests[0].api_key, service.api_key());
  EXPECT_EQ(requests[0].json["tools"], tools);
  EXPECT_EQ(requests[0].json["tool_choice"], "auto");
  EXPECT_FALSE(requests[0].json.contains("temperature"));
  const Json& message = first_message(reply);
  EXPECT_TRUE(message["content"].is_null());
  // Tool call ids start at call_1, and the arguments arrive as a compact JSON string rather than
  // an object.
  EXPECT_EQ(message["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], R"({"city":"Paris"})");
  EXPECT_EQ(reply["usage"]["prompt_tokens"], 12);
  EXPECT_EQ(reply["usage"]["completion_tokens"], 3);
}

// Without base_url the client uses the public default. A wrong key gives 401 through complete as
// well.
TEST(OpenAITest, DefaultBaseUrlAndWrongKey) {
  EXPECT_EQ(OpenAI({.api_key = "k"}).base_url(), "https://api.openai.com/v1");
  FakeChatService service;
  OpenAI client({.api_key = "wrong-key-value", .base_url = service.openai_base_url()});
  try {
    client.complete({.model = "m"});
    FAIL();
  } catch (const APIStatusError& error) {
    EXPECT_EQ(error.status(), 401);
  }
}

// Eight threads make five calls each on one client, and all 40 must get 'True'. The service must
// see at most one connection per thread.
TEST(AzureOpenAITest, OneClientServesManyThreads) {
  FakeChatService service;
  const auto client = azure_client(service);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const Json messages =
            Json::array({{{"role", "user"}, {"content", "EXPECTED:\nx\n\nACTUAL:\nxyz"}}});
        if (client->chat.completions.create({.model = "d", .messages = messages}) == "True") {
          ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 40);
  EXPECT_LE(service.connection_count(), 8u);
}

}  // namespace
}  // namespace agents
