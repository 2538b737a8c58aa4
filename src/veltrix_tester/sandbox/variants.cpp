/*
 * Implements the reversible transforms, the registry that builds them from named arguments, and
 * the scope that applies one variant around a body. Each `apply` resolves its target, saves the
 * old state into private members, then makes its change; `revert` writes that state back and
 * clears it. Registry entries pair a type key with a field list and a builder, and `field_values`
 * checks keyword arguments the way a constructor would. `build_variant_context` unwraps handles
 * with `transform_of`, applies them in order, runs the body, and calls `revert_all`, which undoes
 * them in reverse.
 */
#include "veltrix_tester/sandbox/variants.h"

#include <cxxabi.h>

#include <utility>

#include "halvorn/agent_network.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::sandbox::variants {
namespace {

using modules::Value;

// The text in `field`, or TypeError naming the field.
const std::string& text_field(const Value& value, std::string_view field) {
  // The returned reference points into `value`, so the caller must keep that value alive while
  // using it.
  if (!value.is_text()) {
    throw TypeError(std::string(field) + " must be text, not " + value.description());
  }
  return value.as_text();
}

std::shared_ptr<halvorn::AgentNetwork> network_of(const Value& network) {
  return network.as_object<halvorn::AgentNetwork>();
}

// The network's agent named by `agent_attr`.
std::shared_ptr<agents::Agent> member_agent(const Value& network, const Value& agent_attr) {
  // `agent_attr` is checked as text before the network is touched.
  const std::string& name = text_field(agent_attr, "agent_attr");
  return network_of(network)->member(name);
}

std::string current_instructions(const agents::Agent& agent) {
  // Absent instructions are saved as empty text, so a revert writes "" back rather than restoring
  // absence.
  return agent.instructions().value_or(std::string());
}

}  // namespace

// A handle on a bare Transform therefore fails with NotImplementedError when build_variant_context
// applies it.
void Transform::apply(const Value&) { throw NotImplementedError(""); }
void Transform::revert() { throw NotImplementedError(""); }

// ---------------------------------------------------------------------------------------------

void _set_agent_instructions(const std::shared_ptr<agents::Agent>& agent, const Value& text) {
  if (!text.is_text()) {
    throw TypeError("instructions must be text, not " + text.description());
  }
  // The hook is loaded on every call, so a replaced entry takes effect at the next write, restores
  // included.
  const auto setter = hooks::table().halvorn_set_agent_instructions.load();
  setter(agent, text.as_text());
}

// ---------------------------------------------------------------------------------------------

InjectKwargTransform::InjectKwargTransform(Value function_path, Value kwarg_name, Value injected)
    : function(std::move(function_path)),
      kwarg(std::move(kwarg_name)),
      value(std::move(injected)) {}

void InjectKwargTransform::apply(const Value&) {
  const std::string& path = text_field(function, "function");
  // The split is at the last dot: "pkg.mod.func" gives module "pkg.mod" and member "func"; with no
  // dot the module path is empty and the whole text is the member.
  const std::size_t dot = path.rfind('.');
  const std::string module_path = dot == std::string::npos ? std::string() : path.substr(0, dot);
  std::string attr = dot == std::string::npos ? path : path.substr(dot + 1);

  // module_ and attr_ are set before the member is read, so if `get` throws, only the module is
  // saved and revert writes nothing back.
  module_ = modules::load(module_path);
  attr_ = std::move(attr);
  original_ = module_->get(attr_);

  // The name is copied because the wrapper captures it by value; it is checked only after the
  // module is loaded.
  const std::string name = text_field(kwarg, "kwarg");
  Value wrapper = Value::function(
      [name, injected = value, wrapped = *original_](const modules::Arguments& call) -> Value {
        modules::Arguments arguments = call;
        const Value* given = arguments.named.find(name);
        if (given != nullptr && given->is_map() && injected.is_map()) {
          modules::Map merged = given->as_map();
          // Caller {a:1, b:2} with injected {b:9, c:3} gives {a:1, b:9, c:3}.
          for (const auto& [key, item] : injected.as_map()) merged.set(key, item);
          arguments.named.set(name, std::move(merged));
        } else {
          // Otherwise the injected value replaces the caller's argument, or is added when the
          // caller gave none.
          arguments.named.set(name, injected);
        }
        return wrapped.call(arguments);
      },
      attr_);
  // Replacing the member is the last step, so any failure above leaves the module untouched.
  module_->set(attr_, std::move(wrapper));
}

void InjectKwargTransform::revert() {
  // Both parts are needed; after a failed `get` only module_ is set, and nothing is written back.
  if (module_ != nullptr && original_.has_value()) module_->set(attr_, *original_);
  module_.reset();
  original_.reset();
}

// ---------------------------------------------------------------------------------------------

SetAgentInstructionsTransform::SetAgentInstructionsTransform(Value agent_attr_value,
                                                             Value instructions_value)
    : agent_attr(std::move(agent_attr_value)), instructions(std::move(instructions_value)) {}

void SetAgentInstructionsTransform::apply(const Value& network) {
  // A none network is rejected before any state is saved.
  if (network.is_none()) throw RuntimeError("SetAgentInstructionsTransform requires a network");
  agent_ = member_agent(network, agent_attr);
  // The old text is saved before the write; if the write throws (for example, non-text
  // `instructions`), agent_ and old_instructions_ stay set.
  old_instructions_ = current_instructions(*agent_);
  _set_agent_instructions(agent_, instructions);
}

void SetAgentInstructionsTransform::revert() {
  if (agent_ != nullptr && old_instructions_.has_value()) {
    _set_agent_instructions(agent_, *old_instructions_);
  }
  agent_.reset();
  old_instructions_.reset();
}

AppendAgentInstructionsTransform::AppendAgentInstructionsTransform(Value agent_attr_value,
                                                                   Value suffix_value)
    : agent_attr(std::move(agent_attr_value)), suffix(std::move(suffix_value)) {}

void AppendAgentInstructionsTransform::apply(const Value& network) {
  if (network.is_none()) {
    throw RuntimeError("AppendAgentInstructionsTransform requires a network");
  }
  agent_ = member_agent(network, agent_attr);
  old_instructions_ = current_instructions(*agent_);
  // `suffix` is checked after the old text is saved but before anything is written.
  const std::string& tail = text_field(suffix, "suffix");
  // Old "Be brief" with suffix "Cite sources" gives "Be brief\nCite sources"; empty old text gives
  // "\nCite sources".
  _set_agent_instructions(agent_, *old_instructions_ + "\n" + tail);
}

void AppendAgentInstructionsTransform::revert() {
  if (agent_ != nullptr && old_instructions_.has_value()) {
    _set_agent_instructions(agent_, *old_instructions_);
  }
  agent_.reset();
  old_instructions_.reset();
}

// ---------------------------------------------------------------------------------------------

SetHandoffsTransform::SetHandoffsTransform(Value agent_attr_value, Value handoff_agent_attrs_value)
    : agent_attr(std::move(agent_attr_value)),
      handoff_agent_attrs(std::move(handoff_agent_attrs_value)) {}

void SetHandoffsTransform::apply(const Value& network) {
  if (network.is_none()) throw RuntimeError("SetHandoffsTransform requires a network");
  agent_ = member_agent(network, agent_attr);
  // The old handoffs are saved before the list is checked, so a TypeError below still leaves saved
  // state behind.
  old_handoffs_ = agent_->handoffs();
  if (!handoff_agent_attrs.is_list()) {
    throw TypeError("handoff_agent_attrs must be a list, not " + handoff_agent_attrs.description());
  }
  const auto net = network_of(network);
  std::vector<std::shared_ptr<agents::Agent>> handoffs;
  for (const Value& name : handoff_agent_attrs.as_list()) {
    const std::string& member = text_field(name, "handoff_agent_attrs item");
    // has_member guards the lookup, so an absent handoff name is skipped, while an absent
    // agent_attr fails in member_agent.
    if (net->has_member(member)) handoffs.push_back(net->member(member));
  }
  // The whole list is replaced in one call, which is the transform's only visible change.
  agent_->set_handoffs(std::move(handoffs));
}

void SetHandoffsTransform::revert() {
  if (agent_ != nullptr && old_handoffs_.has_value()) agent_->set_handoffs(*old_handoffs_);
  agent_.reset();
  old_handoffs_.reset();
}

// ---------------------------------------------------------------------------------------------

AddToSessionlessTransform::AddToSessionlessTransform(Value agent_name_value)
    : agent_name(std::move(agent_name_value)) {}

// This overload passes nullptr, so it always ends in RuntimeError; build_variant_context calls the
// two-argument form instead.
void AddToSessionlessTransform::apply(const Value& network) { apply(network, nullptr); }

void AddToSessionlessTransform::apply(const Value&, SessionlessSet* sessionless) {
  if (sessionless == nullptr) {
    throw RuntimeError("AddToSessionlessTransform requires a sessionless set");
  }
  // The set is saved before the insert; a non-text agent_name then throws, and revert's is_text
  // check keeps it from erasing anything.
  sessionless_set_ = sessionless;
  sessionless->insert(text_field(agent_name, "agent_name"));
}

void AddToSessionlessTransform::revert() {
  if (sessionless_set_ != nullptr && agent_name.is_text()) {
    sessionless_set_->erase(agent_name.as_text());
  }
  sessionless_set_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The registry

namespace {

// Each array's order matches its class's constructor parameters, and the build_* functions index
// the returned values in that order.
constexpr std::string_view kInjectFields[] = {"function", "kwarg", "value"};
constexpr std::string_view kSetInstructionsFields[] = {"agent_attr", "instructions"};
constexpr std::string_view kAppendInstructionsFields[] = {"agent_attr", "suffix"};
constexpr std::string_view kSetHandoffsFields[] = {"agent_attr", "handoff_agent_attrs"};
constexpr std::string_view kSessionlessFields[] = {"agent_name"};

// The field values in field order, checked as a constructor called by keyword checks them.
std::vector<Value> field_values(std::string_view class_name,
                                std::span<const std::string_view> fields,
                                const modules::Map& arguments) {
  // Unknown keys are rejected first, so an extra key is reported even when fields are also
  // missing.
  for (const auto& [key, unused] : arguments) {
    bool known = false;
    for (const std::string_view field : fields) known = known || field == key;
    if (!known) {
      throw TypeError(std::string(class_name) + "() got an unexpected keyword argument " +
                      text::quoted_literal(key));
    }
  }
  // Every missing field is collected in field order, so a single message names them all.
  std::vector<std::string> missing;
  std::vector<Value> values;
  for (const std::string_view field : fields) {
    const Value* given = arguments.find(field);
    if (given == nullptr) {
      missing.push_back(text::quoted_literal(field));
    } else {
      values.push_back(*given);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0)
        names += i + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names += missing[i];
    }
    // For example: "SetHandoffsTransform() missing 2 required arguments: 'agent_attr' and
    // 'handoff_agent_attrs'".
    throw TypeError(std::string(class_name) + "() missing " + std::to_string(missing.size()) +
                    " required argument" + (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  return values;
}

std::shared_ptr<Transform> build_inject(const modules::Map& arguments) {
  auto v = field_values("InjectKwargTransform", kInjectFields, arguments);
  // When field_values returns, `v` holds exactly one value per field.
  return std::make_shared<InjectKwargTransform>(std::move(v[0]), std::move(v[1]), std::move(v[2]));
}
std::shared_ptr<Transform> build_set_instructions(const modules::Map& arguments) {
  auto v = field_values("SetAgentInstructionsTransform", kSetInstructionsFields, arguments);
  return std::make_shared<SetAgentInstructionsTransform>(std::move(v[0]), std::move(v[1]));
}
std::shared_ptr<Transform> build_append_instructions(const modules::Map& arguments) {
  auto v = field_values("AppendAgentInstructionsTransform", kAppendInstructionsFields, arguments);
  return std::make_shared<AppendAgentInstructionsTransform>(std::move(v[0]), std::move(v[1]));
}
std::shared_ptr<Transform> build_set_handoffs(const modules::Map& arguments) {
  auto v = field_values("SetHandoffsTransform", kSetHandoffsFields, arguments);
  return std::make_shared<SetHandoffsTransform>(std::move(v[0]), std::move(v[1]));
}
std::shared_ptr<Transform> build_sessionless(const modules::Map& arguments) {
  auto v = field_values("AddToSessionlessTransform", kSessionlessFields, arguments);
  return std::make_shared<AddToSessionlessTransform>(std::move(v[0]));
}

}  // namespace

// find_transform_class scans these entries in this order.
const std::array<TransformClass, 5> VARIANT_REGISTRY = {{
    {"inject_kwarg", "InjectKwargTransform", InjectKwargTransform::kHelp, kInjectFields,
     &build_inject},
    {"set_agent_instructions", "SetAgentInstructionsTransform",
     SetAgentInstructionsTransform::kHelp, kSetInstructionsFields, &build_set_instructions},
    {"append_agent_instructions", "AppendAgentInstructionsTransform",
     AppendAgentInstructionsTransform::kHelp, kAppendInstructionsFields,
     &build_append_instructions},
    {"set_handoffs", "SetHandoffsTransform", SetHandoffsTransform::kHelp, kSetHandoffsFields,
     &build_set_handoffs},
    {"add_to_sessionless", "AddToSessionlessTransform", AddToSessionlessTransform::kHelp,
     kSessionlessFields, &build_sessionless},
}};

// The scan is an exact, case-sensitive comparison of type keys.
const TransformClass* find_transform_class(std::string_view type_key) {
  for (const TransformClass& entry : VARIANT_REGISTRY) {
    if (entry.type_key == type_key) return &entry;
  }
  return nullptr;
}

std::shared_ptr<Transform> make_transform(std::string_view type_key,
                                          const modules::Map& arguments) {
  const TransformClass* entry = find_transform_class(type_key);
  // The KeyError message is the bare type key.
  if (entry == nullptr) throw KeyError(std::string(type_key));
  return entry->build(arguments);
}

Value transform_value(std::shared_ptr<Transform> transform) {
  return Value::object(std::move(transform));
}

std::shared_ptr<Transform> transform_of(const Value& value) {
  // A handle is checked against the base type and then each of the five concrete types; any match
  // is returned as a base pointer.
  if (value.holds<Transform>()) return value.as_object<Transform>();
  if (value.holds<InjectKwargTransform>()) return value.as_object<InjectKwargTransform>();
  if (value.holds<SetAgentInstructionsTransform>()) {
    return value.as_object<SetAgentInstructionsTransform>();
  }
  if (value.holds<AppendAgentInstructionsTransform>()) {
    return value.as_object<AppendAgentInstructionsTransform>();
  }
  if (value.holds<SetHandoffsTransform>()) return value.as_object<SetHandoffsTransform>();
  if (value.holds<AddToSessionlessTransform>()) {
    return value.as_object<AddToSessionlessTransform>();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The variant context

namespace {

// Reverts the applied transforms, the last first. Ordinary failures are swallowed; a request to
// stop the process (and a thread's forced unwinding) ends the reverting and propagates.
void revert_all(const std::vector<std::shared_ptr<Transform>>& applied) {
  // Reverse order matters when two transforms touch one agent: after set then append, undoing the
  // append restores the set text, and undoing the set then restores the original.
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    try {
      (*it)->revert();
    } catch (const StopRequested&) {
      throw;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {  // NOLINT(bugprone-empty-catch): failures while restoring are ignored
    }
  }
}

}  // namespace

void build_variant_context(const Value& variant_spec, const Value& network,
                           SessionlessSet* sessionless, const std::function<void()>& body) {
  // Both shape checks run before any transform is applied.
  if (!variant_spec.is_map()) {
    throw TypeError("variant_spec must be a map, not " + variant_spec.description());
  }
  modules::List transforms;
  if (const Value* apply = variant_spec.as_map().find("apply")) {
    if (!apply->is_list()) {
      throw TypeError("the variant's apply must be a list, not " + apply->description());
    }
    transforms = apply->as_list();
  }

  // `applied` receives a transform only after its apply returns, so a failing transform is never
  // reverted.
  std::vector<std::shared_ptr<Transform>> applied;
  try {
    for (const Value& entry : transforms) {
      const std::shared_ptr<Transform> transform = transform_of(entry);
      if (transform == nullptr) {
        throw AttributeError(entry.description() + " has no attribute 'apply'");
      }
      // The dynamic_cast selects the two-argument apply that takes the sessionless set.
      auto* sessionless_transform = dynamic_cast<AddToSessionlessTransform*>(transform.get());
      try {
        if (sessionless_transform != nullptr) {
          sessionless_transform->apply(network, sessionless);
        } else {
          transform->apply(network);
        }
      } catch (const TypeError&) {
        // For most transforms this repeats the same call; for AddToSessionlessTransform it calls
        // the one-argument form, which throws RuntimeError.
        transform->apply(network);
      }
      applied.push_back(transform);
    }
    // An empty body is allowed; the transforms are still applied and then reverted.
    if (body) body();
  } catch (...) {
    // This catch-all covers the AttributeError, a failing apply and a failing body alike.
    revert_all(applied);
    throw;
  }
  // The normal exit reverts in the same reverse order.
  revert_all(applied);
}

}  // namespace veltrix_tester::sandbox::variants
