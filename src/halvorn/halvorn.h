// The agent framework, for the authors of agent networks: one include for all of it.
#ifndef VELTRIX_HALVORN_HALVORN_H_
#define VELTRIX_HALVORN_HALVORN_H_

#include "halvorn/agent_factory.h"
#include "halvorn/agent_network.h"
#include "halvorn/guardrails.h"
#include "halvorn/openai_client.h"
#include "halvorn/settings.h"

#endif  // VELTRIX_HALVORN_HALVORN_H_
