// The test-case CSV: the file a tester writes, read into test rows, then the start of a service
// turn built from each row (payload from DATA_TEMPLATE with the session prefix applied).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/turn_exchange.h"
#include "veltrix_tester/utils.h"

namespace vt = veltrix_tester;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const auto path =
      vt::fuzz::write_scratch_file("Desempenho_fuzz.csv", vt::fuzz::as_text(data, size));
  std::vector<vt::utils::TestRow> rows;
  try {
    rows = vt::utils::load_input_file(path);
  } catch (const vt::Error&) {
    return 0;
  }
  for (const vt::utils::TestRow& row : rows) {
    try {
      (void)vt::turn_exchange::_build_service_payload(
          row.data_template, row.user_message,
          {.model_override = "fuzz-model",
           .session_prefix = "fuzz",
           .session_prefix_fields =
               std::vector<std::string>{"from.email", "from.aadObjectId", "from.id", "data.text"},
           .prompt_dialect_enabled = true});
    } catch (const vt::Error&) {
      // A template the payload builder refuses fails the turn, as documented.
    }
  }
  return 0;
}
