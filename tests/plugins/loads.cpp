// Test plug-in whose registration loads another module through the host's module table.
#include <veltrix_tester/plugin.h>

namespace vm = veltrix_tester::modules;

VELTRIX_TESTER_MODULE(module) {
  const vm::ModulePtr inner = vm::load(VELTRIX_TEST_LOADS);
  module.set("inner_name", inner->name());
  module.set("inner_answer", inner->get("answer", vm::Value()));
}
