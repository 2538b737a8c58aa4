// The framework's changes to agents it has built. Thread-safe as the agent itself is.
#ifndef VELTRIX_HALVORN_AGENT_FACTORY_H_
#define VELTRIX_HALVORN_AGENT_FACTORY_H_

#include <memory>
#include <string>

#include "agents/agent.h"

namespace halvorn {

// From now on `agent` uses `text` as its instructions. Throws veltrix_tester::TypeError when the
// agent is null.
void set_agent_instructions(const std::shared_ptr<agents::Agent>& agent, const std::string& text);

}  // namespace halvorn

#endif  // VELTRIX_HALVORN_AGENT_FACTORY_H_
