// The outcome of one interaction: one message turn against the agent under test.
//
// Every turn the tester executes, in service mode or in local mode, ends in exactly one
// `InteractionResult`. It is a plain, mutable value: the reply parser or the local result
// extraction builds it, the turn functions then set its latency and success flag, and the
// caller owns it from then on. A record is not synchronised; it is made and returned within one
// call on one thread and may be handed to another thread afterwards like any value. The only
// state it can share is the agent handle, whose ownership it shares with the agent runtime.
#ifndef VELTRIX_TESTER_INTERACTION_RESULT_H_
#define VELTRIX_TESTER_INTERACTION_RESULT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "veltrix_tester/core/json.h"

namespace agents {
class Agent;
}  // namespace agents

namespace veltrix_tester::turn_exchange {

// Fields in their fixed order. Every field can be given by name with a designated initialiser;
// a field not given keeps its default. Construction checks and converts nothing.
struct InteractionResult {
  // The agent's reply text for the turn.
  std::string assistant_message;
  // Name of the agent that produced the reply.
  std::string sender_agent;
  // Names of the tools the agent called, in call order. Each record has its own list.
  std::vector<std::string> tool_calls;
  // The arguments of the tool calls merged into one JSON object. Each record has its own map.
  Json tool_parameters = Json::object();
  // Seconds the turn took, on the monotonic clock.
  double latency_seconds = 0.0;
  // Prompt and completion tokens reported for the turn.
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  // Service mode: the whole reply object. Local mode: none.
  std::optional<Json> raw_response;
  // The failure text of a turn that failed to execute.
  std::optional<std::string> error;
  // False when the turn failed to execute.
  bool success = true;
  // Local mode: the agent that answered last (the next local turn of the group starts from
  // it). The record shares ownership of that agent and keeps it alive.
  std::shared_ptr<agents::Agent> _last_agent_obj;
};

// True when all eleven fields are pairwise equal. JSON objects compare as maps (member order
// does not matter, numbers compare by value); the agent handle compares by identity. Records
// have no ordering and no hash.
bool operator==(const InteractionResult& a, const InteractionResult& b);

// The text form, for logs and debugging: "InteractionResult(" then name=value for fields 1 to
// 10 in order, separated by ", ", then ")". Texts are in quoted literal form, JSON values in
// literal form, none as None, booleans as True/False. The agent handle is left out.
std::string to_string(const InteractionResult& result);
std::ostream& operator<<(std::ostream& out, const InteractionResult& result);

}  // namespace veltrix_tester::turn_exchange

#endif  // VELTRIX_TESTER_INTERACTION_RESULT_H_
