/*
 * Splits program output into lines, picks log messages by level and logger, and lists the entries
 * of a folder in a stable order.
 */
#include "support/program_output.h"

#include <algorithm>
#include <regex>

namespace veltrix_tester::testing {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed ends the loop without adding an empty line; "a\n\nb" gives a, an empty line
  // and b, and a carriage return stays in its line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> log_messages(const std::string& standard_error, const std::string& level,
                                      const std::string& logger) {
  // Static, so the pattern is compiled once; the logger group allows only letters, underscores and
  // dots, and level and logger must match exactly.
  static const std::regex kLine(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[([A-Z]+)\] ([A-Za-z_.]+): (.*)$)");
  std::vector<std::string> out;
  for (const std::string& line : lines_of(standard_error)) {
    std::smatch match;
    if (std::regex_match(line, match, kLine) && match[1] == level && match[2] == logger) {
      out.push_back(match[3]);
    }
  }
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace veltrix_tester::testing
