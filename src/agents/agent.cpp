/*
 * Checks an agent's options once, when it is built, and then hands out each setting as a copy
 * taken under the agent's mutex. The constructor copies the name into `name_` before `checked`
 * consumes the options, so `name()` needs no lock. `set_handoffs` checks the new list before it
 * takes the lock and swaps it in under the lock. `to_snake_case` and `handoff_tool_name` derive
 * the name of the transfer tool from an agent's name.
 */
#include "agents/agent.h"

#include <utility>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace agents {
namespace {

// Stops at the first null entry; an empty list passes.
void check_handoffs(const std::vector<std::shared_ptr<Agent>>& handoffs, const std::string& name) {
  for (const auto& handoff : handoffs) {
    if (!handoff) throw veltrix_tester::ValueError("Agent " + name + " has a null handoff");
  }
}

// Takes the options by value and returns them, so the check can run inside the constructor's
// member initializer. The first failure in the order name, tools, guardrails, handoffs is the one
// thrown. A guardrail's own name is not checked and may be empty.
AgentOptions checked(AgentOptions options) {
  if (options.name.empty()) throw veltrix_tester::ValueError("An agent needs a name");
  for (const auto& tool : options.tools) {
    if (tool.name.empty()) {
      throw veltrix_tester::ValueError("Agent " + options.name + " has a tool without a name");
    }
    if (!tool.handler) {
      throw veltrix_tester::ValueError("Tool " + tool.name + " of agent " + options.name +
                                       " has no handler");
    }
  }
  for (const auto& guardrail : options.input_guardrails) {
    if (!guardrail.guardrail_function) {
      throw veltrix_tester::ValueError("Guardrail " + guardrail.name + " of agent " + options.name +
                                       " has no function");
    }
  }
  check_handoffs(options.handoffs, options.name);
  return options;
}

}  // namespace

Json empty_parameters_schema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

std::shared_ptr<Agent> Agent::create(AgentOptions options) {
  return std::make_shared<Agent>(std::move(options));
}

// `name_` is declared before `options_`, so it is initialized first and copies the name before the
// move empties it.
Agent::Agent(AgentOptions options) : name_(options.name), options_(checked(std::move(options))) {}

std::optional<std::string> Agent::instructions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.instructions;
}

void Agent::set_instructions(std::optional<std::string> instructions) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.instructions = std::move(instructions);
}

std::optional<std::string> Agent::model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.model;
}

std::optional<std::string> Agent::handoff_description() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.handoff_description;
}

std::vector<FunctionTool> Agent::tools() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.tools;
}

std::vector<std::shared_ptr<Agent>> Agent::handoffs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.handoffs;
}

void Agent::set_handoffs(std::vector<std::shared_ptr<Agent>> handoffs) {
  // Checking before the lock means a rejected list leaves the current handoffs untouched.
  check_handoffs(handoffs, name_);
  std::vector<std::shared_ptr<Agent>> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(options_.handoffs, std::move(handoffs));
  }
  // `previous` may hold the last reference to an agent; it is released outside the lock.
}

std::vector<InputGuardrail> Agent::input_guardrails() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.input_guardrails;
}

std::string to_snake_case(std::string_view name) {
  std::string out;
  // `next_code_point` advances `pos` past a whole code point, so a multi-byte character yields a
  // single "_". For example, "Café-2" becomes "caf__2".
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t cp = veltrix_tester::text::next_code_point(name, pos);
    // Subtracting 'A' and adding 'a' lowers an ASCII capital, so 'Q' becomes 'q'.
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') {
      out += static_cast<char>(cp);
    } else {
      out += '_';
    }
  }
  return out;
}

std::string handoff_tool_name(const Agent& agent) {
  return "transfer_to_" + to_snake_case(agent.name());
}

}  // namespace agents
