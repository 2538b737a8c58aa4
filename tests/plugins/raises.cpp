// Test plug-in whose registration fails.
#include <veltrix_tester/plugin.h>

namespace vm = veltrix_tester::modules;

VELTRIX_TESTER_MODULE(module) {
  module.set("half_done", true);
  throw veltrix_tester::ValueError("registration refused");
}
