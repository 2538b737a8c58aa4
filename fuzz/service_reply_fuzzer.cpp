// The body of an agent service's reply, read as a service turn reads it: decoded, refused when
// it nests too deep, then taken apart into the turn's record, which is then shown in its text
// form and its raw reply in the compact form of the results.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/interaction_result.h"
#include "veltrix_tester/turn_exchange.h"

namespace vt = veltrix_tester;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  vt::Json reply;
  try {
    reply = vt::json::parse(vt::fuzz::as_text(data, size));
  } catch (const vt::DecodingError&) {
    return 0;
  }
  if (vt::json::nests_deeper_than(reply, vt::turn_exchange::MAX_JSON_NESTING)) return 0;
  try {
    const vt::turn_exchange::InteractionResult result =
        vt::turn_exchange::_extract_service_result(reply);
    (void)vt::turn_exchange::to_string(result);
    (void)vt::json::to_compact_text(result.tool_parameters);
  } catch (const vt::TypeError&) {
    // A reply of an unreadable shape fails the turn, as documented.
  }
  return 0;
}
