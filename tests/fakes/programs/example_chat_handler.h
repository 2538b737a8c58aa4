// The chat handler of the offline example's local mode: answers the example agent network's
// chat requests (and the judges') from the example chat script, when that script is part of the
// build.
#ifndef VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_EXAMPLE_CHAT_HANDLER_H_
#define VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_EXAMPLE_CHAT_HANDLER_H_

#include "fakes/fake_chat_service.h"

namespace veltrix_tester::testing::programs {

// The example's handler, or nullptr when the example chat script is not built in (the service
// then answers as the deterministic judge only).
FakeChatService::Handler example_chat_handler();

}  // namespace veltrix_tester::testing::programs

#endif  // VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_EXAMPLE_CHAT_HANDLER_H_
