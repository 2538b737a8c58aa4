// Running an agent: `Runner::run` drives a conversation with the starting agent over the
// chat-completions API until an agent answers with a reply that calls no tool.
//
// One run, in order:
//   1. The starting agent's input guardrails check the input; the first that trips raises
//      InputGuardrailTripwireTriggered, before any model request.
//   2. The model client is resolved (run_config.h): the run configuration's provider, else the
//      process-wide default client, which needs the default API "chat_completions".
//   3. Each model turn sends one request: the current agent's instructions as the system message,
//      then the conversation so far; its function tools and one `transfer_to_<agent>` tool per
//      handoff (tool_choice "auto" when there are tools); the agent's model, else the
//      environment's OPENAI_DEFAULT_MODEL, else DEFAULT_MODEL.
//   4. A reply's text becomes a message output item. Its tool calls are taken in order: function
//      tools run on the calling thread and their outputs go back to the model; the first call of
//      a transfer tool hands the conversation to that agent (later ones in the same reply are
//      answered as ignored). Then the next turn starts.
//   5. A reply without tool calls ends the run: its text (empty when it has none) is the final
//      output and the agent that gave it the last agent.
// Usage is summed over the requests. More than `max_turns` model turns raise MaxTurnsExceeded.
//
// Failures: UserError (no agent, no client, wrong API, input that is not a text or a list of
// message objects), ModelBehaviorError (a reply that cannot be read, a call of an unknown tool),
// the client's APIError (the service failed or answered an error status), MaxTurnsExceeded,
// InputGuardrailTripwireTriggered, and whatever a guardrail function throws. A tool handler's
// exception is not a failure of the run (agent.h).
//
// Thread safety: `Runner::run` keeps no state of its own; any number of runs may go on at once
// on different threads, sharing agents, clients and the defaults. A run blocks its thread until
// it ends.
#ifndef VELTRIX_AGENTS_RUN_H_
#define VELTRIX_AGENTS_RUN_H_

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/agent.h"
#include "agents/items.h"
#include "agents/run_config.h"
#include "agents/usage.h"
#include "veltrix_tester/core/json.h"

namespace agents {

inline constexpr int DEFAULT_MAX_TURNS = 10;
// The model of an agent without one when OPENAI_DEFAULT_MODEL is unset or empty.
inline constexpr const char* DEFAULT_MODEL = "gpt-4.1";
// The environment variable naming the default model.
inline constexpr const char* kDefaultModelVariable = "OPENAI_DEFAULT_MODEL";

// A structured final output: an object that can give its data as a JSON value.
class OutputModel {
 public:
  virtual ~OutputModel() = default;
  virtual Json model_dump() const = 0;
};

// The final output of a run: a JSON value (a text for the agents of this runtime; null when
// there is none), or a structured output object.
using FinalOutput = std::variant<Json, std::shared_ptr<const OutputModel>>;

struct RunOptions {
  // The conversation so far: a JSON array of message objects ({"role": "user" or "assistant",
  // "content": text}), or a text taken as one user message.
  Json input = Json::array();
  // Handed unchanged to every tool and guardrail.
  Context context;
  int max_turns = DEFAULT_MAX_TURNS;
  // When given, its provider supplies the model client instead of the process-wide defaults.
  std::optional<RunConfig> run_config;
};

struct RunResult {
  // The input as the run received it (a text becomes a one-message list).
  Json input = Json::array();
  // What the run produced, in order (items.h).
  std::vector<RunItem> new_items;
  FinalOutput final_output = Json(nullptr);
  // The agent that gave the final output; null only in results not made by a run.
  std::shared_ptr<Agent> last_agent;
  // Tokens summed over the run's requests; a run always sets it.
  std::optional<Usage> usage;
  // The replies of the model, in order.
  std::vector<ModelResponse> raw_responses;
};

class Runner {
 public:
  // Runs `starting_agent` on `options.input` (see the top of this header).
  static RunResult run(const std::shared_ptr<Agent>& starting_agent, const RunOptions& options);
};

}  // namespace agents

#endif  // VELTRIX_AGENTS_RUN_H_
