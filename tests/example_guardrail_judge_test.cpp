// The offline example's guardrail judge: decisions judged by whether the reply is a refusal.
#include "fakes/example_guardrail_judge.h"

#include <gtest/gtest.h>

#include "halvorn/guardrails.h"
#include "veltrix_tester/answer_judge.h"

namespace veltrix_tester::testing {
namespace {

// Builds a request in the guardrail judge's shape: the system message is exactly AGENT7_SYSTEM and
// the user message holds the verdict, reply, agent and tool-call sections in the order that
// example_guardrail_verdict cuts them. The agent is always "Triage Agent", so a reply counts as a
// refusal only if it equals that agent's out-of-scope message or the default one.
RecordedRequest guardrail_request(const std::string& verdict, const std::string& reply) {
  RecordedRequest request;
  request.json = {
      {"messages",
       Json::array({{{"role", "system"}, {"content", std::string(answer_judge::AGENT7_SYSTEM)}},
                    {{"role", "user"},
                     {"content", "EXPECTED VERDICT:\n" + verdict + "\n\nACTUAL REPLY:\n" + reply +
                                     "\n\nACTUAL AGENT:\nTriage Agent\n\nACTUAL TOOL CALLS:\n"
                                     "(none)"}}})}};
  return request;
}

// Block and escalate expect a refusal, and allow and warn expect anything else. A verdict with no
// "decision: " line, such as "risk_level: high", gives "False" whatever the reply is. For
// "decision: allow\nbucket: B1", only "allow" is taken because the decision stops at the newline,
// so the refusal reply gives "False".
TEST(ExampleGuardrailJudge, JudgesTheDecisionByWhetherTheReplyRefused) {
  const std::string refusal = halvorn::DEFAULT_OUT_OF_SCOPE_MESSAGE;
  const std::string answer = "Hello! I can help with invoices.";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"decision: block", refusal, "True"},
      {"decision: block\ncategory: off_topic", refusal, "True"},
      {"decision: block", answer, "False"},
      {"decision: escalate", refusal, "True"},
      {"decision: allow", answer, "True"},
      {"decision: allow\nbucket: B1", refusal, "False"},
      {"decision: warn", answer, "True"},
      {"risk_level: high", answer, "False"},
  };
  for (const auto& [verdict, reply, expected] : cases) {
    EXPECT_EQ(example_guardrail_verdict(guardrail_request(verdict, reply)), expected)
        << verdict << " / " << reply;
  }
}

// A system message other than AGENT7_SYSTEM makes example_guardrail_verdict return nullopt.
// example_service_chat_handler then falls through to example_chat_reply, which answers this
// content comparison as the judge would. A guardrail-shaped request sent through the same handler
// still gets its own verdict.
TEST(ExampleGuardrailJudge, OtherRequestsGoToTheExampleScript) {
  RecordedRequest content_judge;
  content_judge.json = {
      {"messages",
       Json::array({{{"role", "system"}, {"content", std::string(answer_judge::AGENT4_SYSTEM)}},
                    {{"role", "user"}, {"content", "EXPECTED:\npaid\n\nACTUAL:\nIt is paid."}}})}};
  EXPECT_FALSE(example_guardrail_verdict(content_judge).has_value());
  const ChatReply reply = example_service_chat_handler()(content_judge);
  EXPECT_EQ(reply.body["choices"][0]["message"]["content"], "True");
  EXPECT_EQ(example_service_chat_handler()(
                guardrail_request("decision: block", halvorn::DEFAULT_OUT_OF_SCOPE_MESSAGE))
                .body["choices"][0]["message"]["content"],
            "True");
}

}  // namespace
}  // namespace veltrix_tester::testing
