// The .env reader: the text of a file found in a parent folder, parsed with a fixed outside
// environment so that a result depends on the input only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "veltrix_tester/core/dotenv.h"

namespace vt = veltrix_tester;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const vt::dotenv::Lookup environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/fuzz";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  (void)vt::dotenv::parse(vt::fuzz::as_text(data, size), environment);
  return 0;
}
