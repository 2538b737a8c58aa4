// Small helpers shared by the fake services' stand-alone programs: reading their few options,
// announcing the port and waiting for SIGINT or SIGTERM.
#ifndef VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_PROGRAM_SUPPORT_H_
#define VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_PROGRAM_SUPPORT_H_

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace veltrix_tester::testing::programs {

// Options given as "--name value" (or "--name" alone when listed in `flags`). Throws
// std::invalid_argument for an unknown option or a missing value.
std::map<std::string, std::string> read_options(int argc, char** argv,
                                                const std::set<std::string>& valued,
                                                const std::set<std::string>& flags);

// Blocks SIGINT and SIGTERM for this thread and the threads it starts afterwards; call first.
void block_stop_signals();
// Waits until SIGINT or SIGTERM arrives.
void wait_for_stop_signal();

// Writes `port` to `file` (write to a temporary name, then rename), for scripts that wait for it.
void write_port_file(const std::filesystem::path& file, int port);

}  // namespace veltrix_tester::testing::programs

#endif  // VELTRIX_TESTER_TESTS_FAKES_PROGRAMS_PROGRAM_SUPPORT_H_
