// The entry module of veltrix-tester.
#include "veltrix_tester/conductor.h"
#include "veltrix_tester/hooks.h"

int main(int argc, char** argv) {
  // The framework and the agent runtime are reached through the hook table; bind the bundled
  // implementations before anything runs.
  veltrix_tester::hooks::install_bundled();
  return veltrix_tester::conductor::main(argc, argv);
}
