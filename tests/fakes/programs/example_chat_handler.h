// The chat handler of the offline example: answers the example agent network's chat requests
// from the example chat script (fakes/example_chat_script.h) and every other request as the
// judge.
#ifndef VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_EXAMPLE_CHAT_HANDLER_H_
#define VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_EXAMPLE_CHAT_HANDLER_H_

#include "fakes/fake_chat_service.h"

namespace veltrix_tester::testing::programs {

// The example's handler (never null).
FakeChatService::Handler example_chat_handler();

}  // namespace veltrix_tester::testing::programs

#endif  // VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_EXAMPLE_CHAT_HANDLER_H_
