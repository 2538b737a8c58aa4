#include "fakes/programs/example_chat_handler.h"

namespace veltrix_tester::testing::programs {

// Bound to the example chat script (fakes/example_chat_script.h) once it is in the tree: return
// its handler here.
FakeChatService::Handler example_chat_handler() { return nullptr; }

}  // namespace veltrix_tester::testing::programs
