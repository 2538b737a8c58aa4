// The scenario loader's own reader of test-case CSV files: rows of one test group turned into
// turns sorted by their interaction number.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/sandbox/scenario_turns.h"

namespace vt = veltrix_tester;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const auto path = vt::fuzz::write_scratch_file("turns.csv", vt::fuzz::as_text(data, size));
  for (const char* value : {"12", ""}) {
    try {
      (void)vt::sandbox::scenarios::_load_turns_from_csv(path, "ID", value);
    } catch (const vt::Error&) {
      // Bytes that are not UTF-8 are refused as a whole; nothing else may escape.
    }
  }
  return 0;
}
