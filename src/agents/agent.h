// An agent: a named model persona with instructions, function tools, handoffs to other agents
// and input guardrails, which `Runner::run` (run.h) drives over the chat-completions API.
//
// Agents are shared handles (`std::shared_ptr<Agent>`): a network's agents refer to each other
// through their handoffs, a run result names the agent that answered last, and the next turn of
// a conversation starts from it. Build them with `Agent::create`.
//
// Thread safety: an agent may be run by several threads at once. Its name is fixed; every other
// setting is read and replaced under the agent's own mutex, and readers get copies, so a change
// (new instructions or handoffs, as the sandbox variants make between runs) is seen whole by the
// next model request that reads it.
//
// Handoffs hold their agents strongly. Agents that hand off to each other in a cycle keep each
// other alive until one of them drops the link (`set_handoffs({})`); a network that is loaded
// once per process needs no care.
#ifndef VELTRIX_AGENTS_AGENT_H_
#define VELTRIX_AGENTS_AGENT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/usage.h"
#include "veltrix_tester/core/json.h"

namespace agents {

using veltrix_tester::Json;

class Agent;

// The run context: an object of the caller's choosing that a run hands, unchanged, to every
// tool and guardrail. The runtime never looks inside it; nullptr is "none". A tool that knows
// the type reads it with `context_as<T>`.
using Context = std::shared_ptr<void>;

template <typename T>
std::shared_ptr<T> context_as(const Context& context) {
  return std::static_pointer_cast<T>(context);
}

// What tools and guardrails receive from the run: its context and the usage so far.
struct RunContextWrapper {
  Context context;
  Usage usage;
};

// Runs one tool call: receives the run context and the call's decoded arguments (a JSON object)
// and returns the tool's output text, which goes back to the model. An exception thrown here
// does not end the run: its message goes back to the model as the tool's output.
using ToolHandler =
    std::function<std::string(const RunContextWrapper& context, const Json& arguments)>;

// The JSON schema of a tool without parameters.
Json empty_parameters_schema();

// A function tool the model may call.
struct FunctionTool {
  // The name the model calls it by: letters, digits, "_" and "-".
  std::string name;
  std::string description;
  // JSON schema of the arguments object, sent to the model as the tool's "parameters".
  Json params_json_schema = empty_parameters_schema();
  ToolHandler handler;
};

// Decides from the run's input whether to stop the run: receives the run context, the starting
// agent and the input messages (a JSON array), and returns true when the tripwire triggers.
using GuardrailFunction =
    std::function<bool(const RunContextWrapper& context, const Agent& agent, const Json& input)>;

// A check of the input that runs before the starting agent's first model request.
struct InputGuardrail {
  std::string name;
  GuardrailFunction guardrail_function;
};

struct AgentOptions {
  // Required, non-empty.
  std::string name;
  // The system message of every request the agent makes; none sends no system message.
  std::optional<std::string> instructions;
  // Model (or Azure deployment) name; none uses the run's default model (run.h).
  std::optional<std::string> model;
  // Shown to the agents that can hand off to this one, in the description of their transfer tool.
  std::optional<std::string> handoff_description;
  std::vector<FunctionTool> tools;
  // The agents this one can hand the conversation to, each through a tool named
  // `transfer_to_<its name in snake case>`.
  std::vector<std::shared_ptr<Agent>> handoffs;
  // Checked, in order, when a run starts with this agent.
  std::vector<InputGuardrail> input_guardrails;
};

class Agent {
 public:
  // Throws veltrix_tester::ValueError when the name is empty, a tool has no name or handler, a
  // guardrail has no function, or a handoff is null.
  static std::shared_ptr<Agent> create(AgentOptions options);
  explicit Agent(AgentOptions options);  // as create(), for std::make_shared
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& name() const { return name_; }

  std::optional<std::string> instructions() const;
  void set_instructions(std::optional<std::string> instructions);
  std::optional<std::string> model() const;
  std::optional<std::string> handoff_description() const;
  std::vector<FunctionTool> tools() const;
  std::vector<std::shared_ptr<Agent>> handoffs() const;
  // Replaces the handoffs; null entries are a ValueError.
  void set_handoffs(std::vector<std::shared_ptr<Agent>> handoffs);
  std::vector<InputGuardrail> input_guardrails() const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  AgentOptions options_;  // its name is unused: name_ holds it
};

// The name a text takes as part of a tool name: blanks become "_", every other character that is
// not an ASCII letter, digit or "_" becomes "_" (one per character), letters are lower-cased.
// "Billing Agent" -> "billing_agent".
std::string to_snake_case(std::string_view name);

// The name of the tool that hands off to `agent`: "transfer_to_" + to_snake_case(name).
std::string handoff_tool_name(const Agent& agent);

}  // namespace agents

#endif  // VELTRIX_AGENTS_AGENT_H_
