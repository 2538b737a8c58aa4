// A scenario file: YAML read into a scenario, its variants' transforms built and its turns read
// inline or from the test-case CSV beside it (a fixed, small file), every failure one of the
// system's error kinds.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/sandbox/scenarios.h"

namespace vt = veltrix_tester;

// The files a scenario may refer to, written once: loading a scenario only reads them.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  vt::fuzz::write_scratch_file("scenario/cases.csv",
                               "ID;Interaction;User_message;Agent_to;Agent_From\n12;2;Second;"
                               "Billing;\n12;1;First;;Triage\n");
  vt::fuzz::write_scratch_file("scenario/extra.txt", "Be brief.");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const auto path =
      vt::fuzz::write_scratch_file("scenario/scenario.yaml", vt::fuzz::as_text(data, size));
  try {
    (void)vt::sandbox::scenarios::load_scenario(path);
  } catch (const vt::Error&) {
    // Refused files are expected; anything else escaping is a finding.
  }
  return 0;
}
