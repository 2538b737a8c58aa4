/*
 * Checks the agent handle and then passes the new instructions to the agent, which applies them
 * itself.
 */
#include "halvorn/agent_factory.h"

#include "veltrix_tester/core/errors.h"

namespace halvorn {

void set_agent_instructions(const std::shared_ptr<agents::Agent>& agent, const std::string& text) {
  if (!agent) throw veltrix_tester::TypeError("set_agent_instructions needs an agent, not None");
  agent->set_instructions(text);
}

}  // namespace halvorn
