// The chat handler of the offline example (scripts/run-example.sh): the example chat script
// (example_chat_script.h) for the example network's requests and the judges, except that the
// guardrail judge answers by the meaning of the expected decision instead of by text inclusion:
//   block, escalate  true when the reply is an out-of-scope reply (a refusal)
//   allow, warn      true when it is not
// An out-of-scope reply is the agent framework's reply for the answering agent, or its default.
// Any other expectation is false. Pure functions; safe from any thread.
#ifndef VELTRIX_TESTER_TESTS_FAKES_EXAMPLE_GUARDRAIL_JUDGE_H_
#define VELTRIX_TESTER_TESTS_FAKES_EXAMPLE_GUARDRAIL_JUDGE_H_

#include <optional>
#include <string>

#include "fakes/fake_chat_service.h"

namespace veltrix_tester::testing {

// The guardrail judge's answer ("True" or "False") to a request, or nullopt when the request is
// not the guardrail judge's.
std::optional<std::string> example_guardrail_verdict(const RecordedRequest& request);

// The example chat script with the guardrail judge above.
FakeChatService::Handler example_service_chat_handler();

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_FAKES_EXAMPLE_GUARDRAIL_JUDGE_H_
