#include "veltrix_tester/sandbox/scenarios.h"

namespace veltrix_tester::sandbox::scenarios {

Scenario load_scenario(const std::filesystem::path&) { throw NotImplementedError(""); }

}  // namespace veltrix_tester::sandbox::scenarios
