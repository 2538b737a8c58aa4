// The entry module of veltrix-tester.
#include <cstdio>

#include "veltrix_tester/hooks.h"

int main() {
  // The framework and the agent runtime are reached through the hook table; bind the bundled
  // implementations before anything runs.
  veltrix_tester::hooks::install_bundled();
  std::printf("veltrix-tester %s\n", VELTRIX_TESTER_VERSION);
  return 0;
}
