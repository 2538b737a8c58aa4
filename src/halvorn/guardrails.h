// The framework's reply to a question outside an agent's scope, given when an input guardrail
// stops a run. Each agent may have a reply of its own, registered by name; every other agent
// gets DEFAULT_OUT_OF_SCOPE_MESSAGE. Thread-safe: the table is guarded by a mutex.
#ifndef VELTRIX_HALVORN_GUARDRAILS_H_
#define VELTRIX_HALVORN_GUARDRAILS_H_

#include <optional>
#include <string>

namespace halvorn {

inline constexpr const char* DEFAULT_OUT_OF_SCOPE_MESSAGE =
    "Desculpe, mas a pergunta que você fez está fora do escopo dos tópicos que posso abordar.";

// The out-of-scope reply of the agent named `agent_name`.
std::string get_out_of_scope_message(const std::string& agent_name);

// Registers the out-of-scope reply of an agent; nullopt removes it.
void set_out_of_scope_message(const std::string& agent_name, std::optional<std::string> message);

}  // namespace halvorn

#endif  // VELTRIX_HALVORN_GUARDRAILS_H_
