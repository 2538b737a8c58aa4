/*
 * Normalizes a path purely as text: its native string is split at each "/" and rebuilt from the
 * components that are neither empty nor ".".
 */
#include "veltrix_tester/core/lexical_path.h"

#include <string>
#include <string_view>

namespace veltrix_tester::lexical_path {

std::filesystem::path normal(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::string out;
  std::size_t start = 0;
  // The "<=" lets the last component after the final "/" be read as well; for "a//./b/" the parts
  // a, "", ".", b and "" give "a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (absolute) return std::filesystem::path("/" + out);
  return std::filesystem::path(out.empty() ? "." : out);
}

}  // namespace veltrix_tester::lexical_path
