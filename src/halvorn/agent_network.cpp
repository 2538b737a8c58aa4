/*
 * Keeps the named agents in a vector behind one mutex, and every lookup scans it in order, so
 * insertion order is what member_names reports. The constructor passes each member through
 * set_member, so initial members get the same checks and the same replace-in-place rule as members
 * added later.
 */
#include "halvorn/agent_network.h"

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace halvorn {
namespace {

void check_member(const std::string& name, const std::shared_ptr<agents::Agent>& agent) {
  if (name.empty()) throw veltrix_tester::ValueError("A network member needs a name");
  if (!agent) {
    throw veltrix_tester::ValueError("Network member " +
                                     veltrix_tester::text::quoted_literal(name) + " has no agent");
  }
}

}  // namespace

AgentNetwork::AgentNetwork(std::vector<Member> members) {
  // A repeated name keeps its first position and takes the later agent. For example, {a:X, b:Y,
  // a:Z} ends as a→Z, b→Y, in the order a, b.
  for (auto& [name, agent] : members) set_member(name, std::move(agent));
}

std::shared_ptr<agents::Agent> AgentNetwork::member(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [member_name, agent] : members_) {
    if (member_name == name) return agent;
  }
  throw veltrix_tester::AttributeError("'AgentNetwork' object has no attribute " +
                                       veltrix_tester::text::quoted_literal(name));
}

bool AgentNetwork::has_member(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& member : members_) {
    if (member.first == name) return true;
  }
  return false;
}

void AgentNetwork::set_member(const std::string& name, std::shared_ptr<agents::Agent> agent) {
  // The checks run before the lock is taken, so a rejected member throws and leaves the table
  // unchanged.
  check_member(name, agent);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& member : members_) {
    if (member.first == name) {
      member.second.swap(agent);  // the old agent is released after the lock
      return;
    }
  }
  members_.emplace_back(name, std::move(agent));
}

std::vector<std::string> AgentNetwork::member_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& member : members_) names.push_back(member.first);
  return names;
}

}  // namespace halvorn
