// Reading what a run left behind: the lines of a program's output, the messages of its log
// lines, and the names in an output folder. Plain functions; safe from any thread.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_PROGRAM_OUTPUT_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_PROGRAM_OUTPUT_H_

#include <filesystem>
#include <string>
#include <vector>

namespace veltrix_tester::testing {

// The lines of `text` without their line feeds; a final line feed ends the last line and opens
// no empty one.
std::vector<std::string> lines_of(const std::string& text);

// The messages of the log lines of `standard_error` ("<date> <time>,<ms> [LEVEL] logger:
// message") written at `level` by `logger` itself, in order.
std::vector<std::string> log_messages(const std::string& standard_error, const std::string& level,
                                      const std::string& logger = "veltrix_tester");

// The names of the entries of `folder`, sorted; none when the folder does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_PROGRAM_OUTPUT_H_
