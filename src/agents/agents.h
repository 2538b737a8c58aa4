// The agent runtime, for the authors of agent networks and the system's callers: one include for
// agents, tools, handoffs, guardrails, runs, their results, the process-wide defaults, the run
// configuration and the model clients.
#ifndef VELTRIX_AGENTS_AGENTS_H_
#define VELTRIX_AGENTS_AGENTS_H_

#include "agents/agent.h"
#include "agents/api_error.h"
#include "agents/defaults.h"
#include "agents/exceptions.h"
#include "agents/items.h"
#include "agents/openai_client.h"
#include "agents/run.h"
#include "agents/run_config.h"
#include "agents/usage.h"

#endif  // VELTRIX_AGENTS_AGENTS_H_
