// An agent network: the agents of one client's system, each a member reachable by its member
// name (such as "triage" or "billing"), in the order they were added.
//
// Networks are shared handles (`std::shared_ptr<AgentNetwork>`) returned by network loaders;
// the sandbox variants read members and change the agents they find. Thread-safe: the member
// table is guarded by a mutex (the agents guard themselves).
#ifndef VELTRIX_HALVORN_AGENT_NETWORK_H_
#define VELTRIX_HALVORN_AGENT_NETWORK_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent.h"

namespace halvorn {

class AgentNetwork {
 public:
  using Member = std::pair<std::string, std::shared_ptr<agents::Agent>>;

  AgentNetwork() = default;
  // Throws veltrix_tester::ValueError for an empty member name or a null agent.
  explicit AgentNetwork(std::vector<Member> members);
  AgentNetwork(const AgentNetwork&) = delete;
  AgentNetwork& operator=(const AgentNetwork&) = delete;

  // The member's agent. Throws veltrix_tester::AttributeError
  // ("'AgentNetwork' object has no attribute 'x'") when there is no such member.
  std::shared_ptr<agents::Agent> member(const std::string& name) const;
  bool has_member(const std::string& name) const;
  // Adds a member, or replaces the agent of an existing one in its place. Throws ValueError for an
  // empty name or a null agent.
  void set_member(const std::string& name, std::shared_ptr<agents::Agent> agent);
  // Member names in order.
  std::vector<std::string> member_names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Member> members_;
};

}  // namespace halvorn

#endif  // VELTRIX_HALVORN_AGENT_NETWORK_H_
