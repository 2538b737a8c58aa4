// Test plug-in that needs a symbol no process defines: mapping it fails.
#include <veltrix_tester/plugin.h>

namespace vm = veltrix_tester::modules;

extern "C" int veltrix_test_symbol_nobody_defines();

VELTRIX_TESTER_MODULE(module) { module.set("value", veltrix_test_symbol_nobody_defines()); }
