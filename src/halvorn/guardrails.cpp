/*
 * Keeps each agent's own reply in a function-local static map, built on first use, with one mutex
 * around every read and write.
 */
#include "halvorn/guardrails.h"

#include <map>
#include <mutex>
#include <utility>

namespace halvorn {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::string> messages;
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

std::string get_out_of_scope_message(const std::string& agent_name) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto found = t.messages.find(agent_name);
  // An agent with no entry gets a copy of the default text. A registered reply wins over the
  // default, even when it is empty.
  return found == t.messages.end() ? std::string(DEFAULT_OUT_OF_SCOPE_MESSAGE) : found->second;
}

void set_out_of_scope_message(const std::string& agent_name, std::optional<std::string> message) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (message) {
    t.messages[agent_name] = std::move(*message);
  } else {
    t.messages.erase(agent_name);
  }
}

}  // namespace halvorn
