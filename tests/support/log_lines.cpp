/*
 * Keeps the records whose logger equals the given name exactly and formats each one as its level
 * name, a space and its message.
 */
#include "support/log_lines.h"

namespace veltrix_tester::testing {

std::vector<std::string> log_lines(const logging::LogCapture& capture, std::string_view logger) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.logger == logger) {
      out.push_back(std::string(logging::level_name(record.level)) + " " + record.message);
    }
  }
  return out;
}

}  // namespace veltrix_tester::testing
