/*
 * Checks FakeChatService::judge_answer, the deterministic judge, on judge-shaped requests that
 * differ only in their user message.
 */
#include "fakes/fake_chat_service.h"

#include <gtest/gtest.h>

namespace veltrix_tester::testing {
namespace {

// The system message already holds matching EXPECTED and ACTUAL sections, so cases like "no
// sections at all" giving "False" show that the verdict comes from the user message.
Json judge_request(const std::string& user_message) {
  return {
      {"model", "m"},
      {"messages", Json::array({{{"role", "system"}, {"content", "EXPECTED:\nno\n\nACTUAL:\nno"}},
                                {{"role", "user"}, {"content", user_message}}})}};
}

// The cases compare the first two headed sections whatever their names, ignoring case and
// surrounding blanks. An empty expected section gives "True". A guardrail-shaped message whose
// reply is "(empty)" gives "False". A request with no messages at all also gives "False".
TEST(FakeChatServiceTest, DeterministicJudgeReadsTheFirstTwoSections) {
  const std::pair<std::string, std::string> cases[] = {
      {"EXPECTED:\nRefund\n\nACTUAL:\nYour refund is on its way", "True"},
      {"EXPECTED:\n refund \n\nACTUAL:\nno money back", "False"},
      {"EXPECTED:\n\n\nACTUAL:\n", "True"},
      {"EXPECTED PARAMETERS:\ncity\n\nACTUAL PARAMETERS:\n{'city': 'Paris'}", "True"},
      {"EXPECTED TOOL CALLS:\na\n\nb\n\nACTUAL TOOL CALLS:\nA\n\nB", "True"},
      {"EXPECTED VERDICT:\ndecision: block\n\nACTUAL REPLY:\n(empty)\n\nACTUAL AGENT:\n"
       "decision: block\n\nACTUAL TOOL CALLS:\n(none)",
       "False"},
      {"GROUNDING REFERENCE:\n42\n\nACTUAL REPLY:\nIt is 42.\n\nACTUAL TOOL CALLS:\n(none)",
       "True"},
      {"no sections at all", "False"},
  };
  for (const auto& [message, answer] : cases) {
    EXPECT_EQ(FakeChatService::judge_answer(judge_request(message)), answer) << message;
  }
  EXPECT_EQ(FakeChatService::judge_answer(Json::object()), "False");
}

}  // namespace
}  // namespace veltrix_tester::testing
