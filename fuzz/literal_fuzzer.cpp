// The literal notation of header settings: the reader itself, the forms its values are shown
// and sent in, and the tolerant headers reading a service turn starts with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/core/literal.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/turn_exchange.h"

namespace vt = veltrix_tester;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const std::string_view text = vt::fuzz::as_text(data, size);
  if (const std::optional<vt::Json> value = vt::literal::read(text)) {
    (void)vt::text::literal_form(*value);
    (void)vt::text::plain_text(*value);
    (void)vt::json::to_request_body(*value);
  }
  // Documented never to throw.
  (void)vt::turn_exchange::_parse_headers(vt::Json(std::string(text)));
  return 0;
}
