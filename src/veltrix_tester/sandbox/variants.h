// Sandbox variants: reversible changes to a loaded agent network, and the scope that applies a
// variant's changes around a run and undoes them afterwards.
//
// A transform is one change with `apply` and `revert`: replace or extend an agent's
// instructions, replace its handoffs, wrap a function of a loaded module so that its calls get
// an extra named argument, or add an agent name to the run driver's sessionless set. Its public
// fields hold dynamic values (`modules::Value`) exactly as a scenario file gave them; a field of
// the wrong kind fails only when `apply` uses it, with TypeError. `apply` saves what it needs to
// undo the change and makes its one visible change as its last step, so a failing `apply` leaves
// the network, the module and the set as they were. `revert` undoes the last `apply` and clears
// the saved state; on a transform that holds none it changes nothing. A transform can be applied
// again after `revert`.
//
// Values that stand for system objects:
// - network: none, or an object handle on a `halvorn::AgentNetwork`
//   (`modules::Value::object(std::shared_ptr<halvorn::AgentNetwork>)`);
// - transform inside a variant mapping's `apply` list: an object handle made from a
//   `std::shared_ptr<Transform>` (`transform_value`); handles made from a shared pointer to one
//   of the five concrete classes are read as well (`transform_of`);
// - sessionless set: a `SessionlessSet` owned by the run driver, passed by pointer (nullptr is
//   none).
//
// Instructions are always written through `_set_agent_instructions`, which reaches the agent
// framework through the hook table (hooks::table().halvorn_set_agent_instructions) at every
// call: replacing that entry redirects every instruction change and restore, and an empty entry
// (framework missing) makes them fail with LoadError.
//
// Threads: no locks. A transform expects one caller at a time. While applied, the changes are
// visible to every thread of the process (the agents and the module guard their own members).
#ifndef VELTRIX_TESTER_SANDBOX_VARIANTS_H_
#define VELTRIX_TESTER_SANDBOX_VARIANTS_H_

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/modules_value.h"

namespace veltrix_tester::sandbox::variants {

// The run driver's set of agent names; only AddToSessionlessTransform adds and removes a name.
using SessionlessSet = std::set<std::string>;

// Base of all transforms. The base operations throw NotImplementedError without a message.
class Transform {
 public:
  static constexpr std::string_view kHelp =
      "Base class. Subclasses must implement apply(network=None) and revert().";

  Transform() = default;
  virtual ~Transform() = default;
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  // Makes the change. `network` is none or a handle on a halvorn::AgentNetwork.
  virtual void apply(const modules::Value& network = {});
  // Undoes the change of the last `apply` and clears the saved state.
  virtual void revert();
};

// Wraps a function of a loaded module so that every later call through the module gets an
// extra named argument.
//
// apply: splits `function` (text) at its last "." into module path and member name (no "":
// module path empty, which the loader refuses with ValueError), loads the module (LoadError),
// reads the member (AttributeError; `module()` and `attr()` are then already saved) and replaces
// it by a wrapper that captures `kwarg` (text), `value` and the member as they are now. The
// network is ignored. TypeError when `function` or `kwarg` is not text.
// The wrapper copies the call's named arguments; when the caller passed `kwarg` with a map and
// `value` is a map, the argument becomes a new map with the caller's entries then the injected
// ones (an injected key replaces the caller's); otherwise it becomes `value`. It then calls the
// saved member with the positional arguments and those named arguments.
// revert: when a module and an original were saved, sets the member back to the very original
// (`Value::is`); then drops both (`attr()` keeps its text).
class InjectKwargTransform : public Transform {
 public:
  static constexpr std::string_view kHelp =
      "Wrap a function in a module so subsequent calls get an extra kwarg.";

  InjectKwargTransform(modules::Value function, modules::Value kwarg, modules::Value value);

  modules::Value function;
  modules::Value kwarg;
  modules::Value value;

  void apply(const modules::Value& network = {}) override;
  void revert() override;

  // Saved state.
  const std::optional<modules::Value>& original() const noexcept { return original_; }
  const modules::ModulePtr& module() const noexcept { return module_; }
  const std::string& attr() const noexcept { return attr_; }

 private:
  std::optional<modules::Value> original_;
  modules::ModulePtr module_;
  std::string attr_;
};

// Replaces an agent's instructions with `instructions`.
// apply: RuntimeError "SetAgentInstructionsTransform requires a network" for a none network;
// the network's member `agent_attr` (TypeError when not text, AttributeError when absent) is
// saved with its instructions (absent or empty saved as empty text); then the setter is called
// with `instructions` (TypeError there when it is not text).
// revert: sets the saved instructions back through the setter; then drops the saved state.
class SetAgentInstructionsTransform : public Transform {
 public:
  static constexpr std::string_view kHelp = "Replace an agent's instructions with literal text.";

  SetAgentInstructionsTransform(modules::Value agent_attr, modules::Value instructions);

  modules::Value agent_attr;
  modules::Value instructions;

  void apply(const modules::Value& network = {}) override;
  void revert() override;

  // Saved state.
  const std::optional<std::string>& old_instructions() const noexcept { return old_instructions_; }
  const std::shared_ptr<agents::Agent>& agent() const noexcept { return agent_; }

 private:
  std::optional<std::string> old_instructions_;
  std::shared_ptr<agents::Agent> agent_;
};

// Appends a line feed and `suffix` to an agent's current instructions (the line feed is written
// also when they are empty). Otherwise as SetAgentInstructionsTransform, with the RuntimeError
// "AppendAgentInstructionsTransform requires a network"; TypeError when `suffix` is not text.
class AppendAgentInstructionsTransform : public Transform {
 public:
  static constexpr std::string_view kHelp = "Append text to an agent's current instructions.";

  AppendAgentInstructionsTransform(modules::Value agent_attr, modules::Value suffix);

  modules::Value agent_attr;
  modules::Value suffix;

  void apply(const modules::Value& network = {}) override;
  void revert() override;

  // Saved state.
  const std::optional<std::string>& old_instructions() const noexcept { return old_instructions_; }
  const std::shared_ptr<agents::Agent>& agent() const noexcept { return agent_; }

 private:
  std::optional<std::string> old_instructions_;
  std::shared_ptr<agents::Agent> agent_;
};

// Replaces an agent's handoffs by the network members named in `handoff_agent_attrs` (a list of
// texts), in order; a name the network lacks is skipped, a name given twice gives its agent
// twice.
// apply: RuntimeError "SetHandoffsTransform requires a network" for a none network; TypeError
// when `agent_attr` is not text, `handoff_agent_attrs` is not a list or one of its names is not
// text; AttributeError when the network lacks `agent_attr`.
// revert: sets the saved copy of the old handoffs back; then drops the saved state.
class SetHandoffsTransform : public Transform {
 public:
  static constexpr std::string_view kHelp = "Replace an agent's handoffs list by name.";

  SetHandoffsTransform(modules::Value agent_attr, modules::Value handoff_agent_attrs);

  modules::Value agent_attr;
  modules::Value handoff_agent_attrs;

  void apply(const modules::Value& network = {}) override;
  void revert() override;

  // Saved state.
  const std::shared_ptr<agents::Agent>& agent() const noexcept { return agent_; }
  const std::optional<std::vector<std::shared_ptr<agents::Agent>>>& old_handoffs() const noexcept {
    return old_handoffs_;
  }

 private:
  std::shared_ptr<agents::Agent> agent_;
  std::optional<std::vector<std::shared_ptr<agents::Agent>>> old_handoffs_;
};

// Adds `agent_name` (text) to the run driver's sessionless set.
// apply(network, sessionless): RuntimeError "AddToSessionlessTransform requires a sessionless
// set" when `sessionless` is nullptr; TypeError when `agent_name` is not text; the network is
// ignored. apply(network) is apply(network, nullptr).
// revert: removes the name from the saved set (also when it was there before apply; an absent
// name is no error); then drops the set.
class AddToSessionlessTransform : public Transform {
 public:
  static constexpr std::string_view kHelp =
      "Add an agent name to the sandbox's sessionless set (handled by runner).";

  explicit AddToSessionlessTransform(modules::Value agent_name);

  modules::Value agent_name;

  void apply(const modules::Value& network = {}) override;
  void apply(const modules::Value& network, SessionlessSet* sessionless);
  void revert() override;

  // Saved state: the caller's set itself, or nullptr.
  SessionlessSet* sessionless_set() const noexcept { return sessionless_set_; }

 private:
  SessionlessSet* sessionless_set_ = nullptr;
};

// One entry of VARIANT_REGISTRY: a transform class by its type key.
struct TransformClass {
  std::string_view type_key;
  std::string_view class_name;
  std::string_view help;
  // The public fields, in order.
  std::span<const std::string_view> fields;
  // Builds the transform from named arguments, each setting the field of the same name, as a
  // constructor called by keyword would. TypeError ("SetHandoffsTransform() got an unexpected
  // keyword argument 'x'", "SetHandoffsTransform() missing 1 required argument:
  // 'agent_attr'") when a key names no field or a field is missing.
  std::shared_ptr<Transform> (*build)(const modules::Map& arguments);
};

// The transform classes by type key, in this order: "inject_kwarg", "set_agent_instructions",
// "append_agent_instructions", "set_handoffs", "add_to_sessionless".
extern const std::array<TransformClass, 5> VARIANT_REGISTRY;

// The registry entry of `type_key`, or nullptr.
const TransformClass* find_transform_class(std::string_view type_key);

// Builds a transform from its type key and named arguments: KeyError for an unknown key, else
// the TypeError of `TransformClass::build`.
std::shared_ptr<Transform> make_transform(std::string_view type_key, const modules::Map& arguments);

// The handle under which a transform sits in a variant mapping's `apply` list.
modules::Value transform_value(std::shared_ptr<Transform> transform);
// The transform behind a handle made by `transform_value` (or from a shared pointer to one of
// the five classes), or nullptr when the value is no such handle.
std::shared_ptr<Transform> transform_of(const modules::Value& value);

// Sets an agent's instructions through the agent framework: TypeError when `text` is not text
// (none included) or the agent is null, LoadError when the framework's setter cannot be loaded;
// the setter's own errors propagate.
void _set_agent_instructions(const std::shared_ptr<agents::Agent>& agent,
                             const modules::Value& text);

inline constexpr std::string_view kBuildVariantContextHelp =
    "Context manager: apply all transforms on enter, revert on exit.";

// Runs `body` with the transforms of one variant applied.
//
// `variant_spec` must be a map (TypeError before anything happens); only its "apply" entry is
// read: a list of transform handles (absent: an empty list; none or another kind: TypeError
// before anything is applied). A copy of that list is applied in order: an
// AddToSessionlessTransform gets `network` and `sessionless`, every other transform `network`;
// when that `apply` throws TypeError (or a kind derived from it) it is called once more with
// `network` alone, and a failure of that second call propagates. An entry that is not a
// transform handle fails with AttributeError. Then `body` runs.
//
// On every way out (after the body, after a failing body, after a failing `apply`) the
// transforms whose `apply` succeeded are reverted, the last applied first. A failure of a
// `revert` is swallowed and the others are still reverted, except StopRequested (the process's
// request to stop), which ends the reverting and propagates. Then the body's or the entry's
// failure propagates unchanged, or the call returns.
void build_variant_context(const modules::Value& variant_spec, const modules::Value& network,
                           SessionlessSet* sessionless, const std::function<void()>& body);

}  // namespace veltrix_tester::sandbox::variants

#endif  // VELTRIX_TESTER_SANDBOX_VARIANTS_H_
