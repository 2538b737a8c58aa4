// Loads the module named by argv[2] from the folder argv[1] through the installed library, calls
// its load_network() and prints the starting agent's name, its handoffs and the network's
// members. Exit status 0 on success, 1 with the error on standard error.
#include <agents/agents.h>
#include <halvorn/halvorn.h>
#include <veltrix_tester/core/modules.h>

#include <exception>
#include <iostream>

namespace vm = veltrix_tester::modules;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: load_network MODULE_FOLDER MODULE\n";
    return 2;
  }
  try {
    vm::set_search_path({argv[1]});
    const vm::Value loaded = vm::load(argv[2])->get("load_network")();
    const vm::List& items = loaded.as_list();
    const auto agent = items.at(0).as_object<agents::Agent>();
    const auto network = items.at(1).as_object<halvorn::AgentNetwork>();
    std::cout << "starting agent: " << agent->name() << "\n";
    for (const auto& handoff : agent->handoffs())
      std::cout << "handoff: " << handoff->name() << "\n";
    for (const auto& name : network->member_names()) std::cout << "member: " << name << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "load_network: " << error.what() << "\n";
    return 1;
  }
}
