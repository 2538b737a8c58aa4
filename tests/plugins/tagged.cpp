// Test plug-in: a plain module that says which module it was built as.
#include <veltrix_tester/plugin.h>

namespace vm = veltrix_tester::modules;

VELTRIX_TESTER_MODULE(module) {
  module.set("built_as", VELTRIX_TEST_MODULE_NAME);
  module.set("answer", 42);
}
