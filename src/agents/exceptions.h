// Errors of an agent run.
//
// Every failure that the runner itself raises is an `AgentsException`: a run set up wrongly
// (`UserError`: no agent, no model client, an API the runtime does not speak, unusable input),
// a model that answers in a way the run cannot follow (`ModelBehaviorError`: a call of a tool the
// agent does not have, a malformed tool call), a run that needed more model turns than it was
// allowed (`MaxTurnsExceeded`) and a run stopped by an input guardrail
// (`InputGuardrailTripwireTriggered`). Failures of the model service itself reach the caller as
// the client's APIError (api_error.h); errors of guardrail functions propagate unchanged.
// Exceptions are immutable after construction and safe to copy across threads.
#ifndef VELTRIX_AGENTS_EXCEPTIONS_H_
#define VELTRIX_AGENTS_EXCEPTIONS_H_

#include <string>

#include "veltrix_tester/core/errors.h"

namespace agents {

class AgentsException : public veltrix_tester::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "AgentsException"; }
};

class UserError : public AgentsException {
 public:
  using AgentsException::AgentsException;
  const char* kind() const noexcept override { return "UserError"; }
};

class ModelBehaviorError : public AgentsException {
 public:
  using AgentsException::AgentsException;
  const char* kind() const noexcept override { return "ModelBehaviorError"; }
};

// The message reads "Max turns (15) exceeded".
class MaxTurnsExceeded : public AgentsException {
 public:
  explicit MaxTurnsExceeded(int max_turns)
      : AgentsException("Max turns (" + std::to_string(max_turns) + ") exceeded"),
        max_turns_(max_turns) {}
  int max_turns() const noexcept { return max_turns_; }
  const char* kind() const noexcept override { return "MaxTurnsExceeded"; }

 private:
  int max_turns_;
};

// Raised before any model call when an input guardrail of the starting agent trips. The message
// reads "Guardrail <name> triggered tripwire". Derive from it to mark other guardrail stops.
class InputGuardrailTripwireTriggered : public AgentsException {
 public:
  explicit InputGuardrailTripwireTriggered(const std::string& guardrail_name)
      : AgentsException("Guardrail " + guardrail_name + " triggered tripwire"),
        guardrail_name_(guardrail_name) {}
  const std::string& guardrail_name() const noexcept { return guardrail_name_; }
  const char* kind() const noexcept override { return "InputGuardrailTripwireTriggered"; }

 private:
  std::string guardrail_name_;
};

}  // namespace agents

#endif  // VELTRIX_AGENTS_EXCEPTIONS_H_
