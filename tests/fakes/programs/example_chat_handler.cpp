/*
 * Exposes the example chat script's handler under the programs namespace by returning it as built.
 */
#include "fakes/programs/example_chat_handler.h"

#include "fakes/example_chat_script.h"

namespace veltrix_tester::testing::programs {

FakeChatService::Handler example_chat_handler() { return testing::example_chat_handler(); }

}  // namespace veltrix_tester::testing::programs
