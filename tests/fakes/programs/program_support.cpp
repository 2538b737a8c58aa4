/*
 * Parses the stand-alone programs' options, blocks and then awaits SIGINT or SIGTERM, and
 * publishes the listening port through a file. block_stop_signals must run before the service
 * starts its threads, so that they inherit the mask and the signals are left pending for sigwait
 * instead of ending the process.
 */
#include "fakes/programs/program_support.h"

#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <stdexcept>

namespace veltrix_tester::testing::programs {

std::map<std::string, std::string> read_options(int argc, char** argv,
                                                const std::set<std::string>& valued,
                                                const std::set<std::string>& flags) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Flags are looked up first, so a name in both sets counts as a flag stored as "1"; an option
    // given twice keeps its last value.
    if (flags.count(name) != 0) {
      options[name] = "1";
    } else if (valued.count(name) != 0) {
      if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
      options[name] = argv[++i];
    } else {
      throw std::invalid_argument("unknown option: " + name);
    }
  }
  return options;
}

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signal() {
  const sigset_t set = stop_signals();
  int signal_number = 0;
  sigwait(&set, &signal_number);
}

void write_port_file(const std::filesystem::path& file, int port) {
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary);
    out << port << "\n";
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  // Renaming the finished temporary file makes the port file appear complete, so a script polling
  // for it never reads a partial number.
  std::filesystem::rename(temporary, file);
}

}  // namespace veltrix_tester::testing::programs
