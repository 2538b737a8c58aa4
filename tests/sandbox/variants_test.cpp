/*
 * Tests the variant transforms and build_variant_context, which applies a variant's transforms,
 * runs a body and then undoes them. Each transform is checked on its own through apply and revert:
 * the greeter and acme_pkg plug-ins are loaded inside a ScopedModules scope, and the other
 * transforms act on a TestNetwork of three agents wrapped as a Value. The context tests chain
 * Probe transforms that write to one shared log. The expected logs pin down the order: apply in
 * list order, revert in reverse, with a single retry on TypeError. Those logs also fix which
 * failures escape to the caller and which are swallowed.
 */
#include "veltrix_tester/sandbox/variants.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "halvorn/agent_network.h"
#include "support/plugins.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::sandbox::variants {
namespace {

using modules::Arguments;
using modules::List;
using modules::Map;
using modules::Value;
using AgentPtr = std::shared_ptr<agents::Agent>;

// Returns the what() text of any std::exception the action throws, or "<no error>" if it returns
// normally, so tests can compare exact messages. Exceptions not derived from std::exception pass
// through uncaught.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// A network of three agents: triage (handing off to billing), billing and support; triage's
// instructions are given by the test.
struct TestNetwork {
  // Passing std::nullopt leaves triage with no instructions at all, which the instruction cases
  // use. Triage's single handoff, billing, is the baseline that every revert of
  // SetHandoffsTransform is checked against.
  explicit TestNetwork(std::optional<std::string> triage_instructions = "Route the user.") {
    billing = agents::Agent::create({.name = "Billing", .instructions = "Bill."});
    support = agents::Agent::create({.name = "Support"});
    triage = agents::Agent::create(
        {.name = "Triage", .instructions = std::move(triage_instructions), .handoffs = {billing}});
    // Members are keyed by lowercase names ("triage", "billing", "support"), and these keys are
    // what transforms take as agent_attr. The agents' own names are capitalised, and that
    // capitalised form is what the handoff and hook assertions see.
    network = std::make_shared<halvorn::AgentNetwork>(std::vector<halvorn::AgentNetwork::Member>{
        {"triage", triage}, {"billing", billing}, {"support", support}});
    // The network wrapped as a Value is the form apply receives.
    value = Value::object(network);
  }
  AgentPtr triage, billing, support;
  std::shared_ptr<halvorn::AgentNetwork> network;
  Value value;
};

// ---------------------------------------------------------------------------------------------
// Registry and construction

TEST(VariantRegistryTest, KeysInOrderAndConstructionByKeyword) {
  std::vector<std::string> keys;
  // Registry order is part of the contract, so the whole key sequence is compared, not just the
  // set of keys.
  for (const TransformClass& entry : VARIANT_REGISTRY) keys.emplace_back(entry.type_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"inject_kwarg", "set_agent_instructions",
                                            "append_agent_instructions", "set_handoffs",
                                            "add_to_sessionless"}));
  // make_transform builds a transform from keyword arguments and does not check their kinds. Here
  // the integer agent_attr 12 is stored as given.
  const auto built =
      make_transform("set_handoffs", {{"agent_attr", 12}, {"handoff_agent_attrs", 3}});
  const auto* handoffs = dynamic_cast<SetHandoffsTransform*>(built.get());
  ASSERT_NE(handoffs, nullptr);
  EXPECT_EQ(handoffs->agent_attr, Value(12));  // any kind is accepted until apply uses it

  // An unknown keyword is rejected while the transform is being built, and the message names the
  // class and the offending keyword.
  EXPECT_EQ(message_of([] {
              make_transform("add_to_sessionless", {{"agent_name", "a"}, {"x", 1}});
            }),
            "AddToSessionlessTransform() got an unexpected keyword argument 'x'");
  // The message counts the missing arguments and joins the two names with "and".
  EXPECT_EQ(message_of([] {
              make_transform("inject_kwarg", {{"kwarg", "k"}});
            }),
            "InjectKwargTransform() missing 2 required arguments: 'function' and 'value'");
  EXPECT_THROW(make_transform("inject_kwarg", {{"kwarg", "k"}}), TypeError);
  // An unregistered type key raises KeyError rather than TypeError.
  EXPECT_THROW(make_transform("nope", {}), KeyError);
}

TEST(TransformTest, BaseOperationsAreNotImplementedWithoutMessage) {
  Transform base;
  // The base class has no behaviour, and its NotImplementedError carries an empty message.
  EXPECT_EQ(message_of([&] { base.apply(); }), "");
  EXPECT_THROW(base.apply(), NotImplementedError);
  EXPECT_THROW(base.revert(), NotImplementedError);
}

// None of these transforms has been applied, and neither net nor sessionless is passed to them.
// Revert must therefore be a no-op that does not throw, and both objects keep their initial state.
TEST(TransformTest, RevertOfAFreshTransformChangesNothing) {
  TestNetwork net;
  SessionlessSet sessionless{"triage"};
  const std::vector<std::shared_ptr<Transform>> fresh = {
      std::make_shared<InjectKwargTransform>("greeter.echo", "k", 1),
      std::make_shared<SetAgentInstructionsTransform>("triage", "x"),
      std::make_shared<AppendAgentInstructionsTransform>("triage", "x"),
      std::make_shared<SetHandoffsTransform>("triage", List{}),
      std::make_shared<AddToSessionlessTransform>("triage")};
  for (const auto& transform : fresh) EXPECT_NO_THROW(transform->revert());
  EXPECT_EQ(net.triage->instructions(), "Route the user.");
  EXPECT_EQ(net.triage->handoffs(), std::vector<AgentPtr>{net.billing});
  EXPECT_EQ(sessionless, SessionlessSet{"triage"});
}

TEST(TransformTest, MissingNetworkOrSessionlessSetIsARuntimeError) {
  const std::vector<std::pair<std::shared_ptr<Transform>, std::string>> cases = {
      {std::make_shared<SetAgentInstructionsTransform>("triage", "x"),
       "SetAgentInstructionsTransform requires a network"},
      {std::make_shared<AppendAgentInstructionsTransform>("triage", "x"),
       "AppendAgentInstructionsTransform requires a network"},
      {std::make_shared<SetHandoffsTransform>("triage", List{}),
       "SetHandoffsTransform requires a network"},
      {std::make_shared<AddToSessionlessTransform>("triage"),
       "AddToSessionlessTransform requires a sessionless set"},
  };
  for (const auto& [transform, message] : cases) {
    // apply() is called without arguments, so the network and the set are absent. The message
    // names the concrete class and what it lacks.
    EXPECT_EQ(message_of([&] { transform->apply(); }), message);
    // The exception is thrown again on a second apply, so nothing was recorded by the first
    // failure.
    EXPECT_THROW(transform->apply(), RuntimeError);
  }
}

// ---------------------------------------------------------------------------------------------
// InjectKwargTransform, on the greeter test plug-in

class InjectKwargTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so the scope exists before greeter_ is loaded
  // and is destroyed after it.
  testing::ScopedModules scope_;
  modules::ModulePtr greeter_ = modules::load("greeter");
};

TEST_F(InjectKwargTest, WrapperMergesMapsWithoutChangingEitherAndOtherwiseInjects) {
  struct Case {
    std::optional<Value> passed;  // what the caller passes as `opts`, if anything
    Value injected;
    Value received;
  };
  // Only a map passed together with a map injected is merged, and injected keys win: b is 2 from
  // the caller, so the merged result is {a:1, b:3}. In every other combination, including no opts
  // at all, the injected value replaces what was passed.
  const std::vector<Case> cases = {
      {Map{{"a", 1}, {"b", 2}}, Map{{"b", 3}}, Map{{"a", 1}, {"b", 3}}},
      {Map{{"a", 1}}, "text", "text"},
      {"text", Map{{"b", 3}}, Map{{"b", 3}}},
      {std::nullopt, 5, 5},
  };
  for (const Case& c : cases) {
    InjectKwargTransform transform("greeter.echo", "opts", c.injected);
    transform.apply();
    Arguments call{{"first"}, {{"other", true}}};
    if (c.passed) call.named.set("opts", *c.passed);
    const Arguments before = call;
    const Value result = greeter_->get("echo").call(call);
    EXPECT_EQ(result.as_map().at("named").as_map().at("opts"), c.received);
    EXPECT_EQ(result.as_map().at("named").as_map().at("other"), Value(true));
    EXPECT_EQ(result.as_map().at("positional"), Value(List{"first"}));
    EXPECT_EQ(call.named, before.named);  // the caller's arguments are untouched
    // Merging must not change the stored injected map either.
    EXPECT_EQ(transform.value, c.injected);
    // Reverting each round means the next case wraps the original echo, not the previous wrapper.
    transform.revert();
  }
}

TEST_F(InjectKwargTest, CallersThroughTheModuleGetTheWrapperAndRevertRestoresTheVeryCallable) {
  const Value original = greeter_->get("greet");
  InjectKwargTransform transform("greeter.greet", "greeting", "Hi");
  transform.apply();
  // is() compares identity, so this shows the module member itself was replaced by a wrapper.
  EXPECT_FALSE(greeter_->get("greet").is(original));
  // shout reaches greet through the module.
  EXPECT_EQ(greeter_->get("shout")(List{"bob"}), Value("HI, BOB!"));
  transform.revert();
  EXPECT_TRUE(greeter_->get("greet").is(original));
  EXPECT_EQ(greeter_->get("shout")(List{"bob"}), Value("HELLO, BOB!"));
  // After revert the module reference is cleared but attr keeps its name, and a later apply
  // resolves the path again.
  EXPECT_EQ(transform.module(), nullptr);
  EXPECT_EQ(transform.attr(), "greet");
  transform.apply();  // usable again after revert
  EXPECT_EQ(greeter_->get("greet")(List{"ann"}), Value("Hi, ann!"));
  transform.revert();
  EXPECT_TRUE(greeter_->get("greet").is(original));
}

TEST_F(InjectKwargTest, PathsAndFailures) {
  // The path is split at its last dot, giving module "acme_pkg.sub.y" and member "answer".
  InjectKwargTransform three_parts("acme_pkg.sub.y.answer", "k", 1);
  three_parts.apply();
  EXPECT_EQ(three_parts.module()->name(), "acme_pkg.sub.y");
  EXPECT_EQ(three_parts.attr(), "answer");
  three_parts.revert();
  EXPECT_EQ(modules::load("acme_pkg.sub.y")->get("answer"), Value(42));

  // A path with no dot, a module that fails to load and a non-string path each fail with a
  // different error type.
  EXPECT_THROW(InjectKwargTransform("echo", "k", 1).apply(), ValueError);  // no module path
  EXPECT_THROW(InjectKwargTransform("no_such_pkg.f", "k", 1).apply(), LoadError);
  EXPECT_THROW(InjectKwargTransform(12, "k", 1).apply(), TypeError);

  // A missing member raises AttributeError after attr has been set but before any original is
  // saved. Revert therefore has nothing to restore and must not create the member.
  InjectKwargTransform missing("greeter.nope", "k", 1);
  EXPECT_THROW(missing.apply(), AttributeError);
  EXPECT_EQ(missing.attr(), "nope");
  EXPECT_FALSE(missing.original().has_value());
  missing.revert();
  EXPECT_FALSE(greeter_->has("nope"));

  const Value echo = greeter_->get("echo");
  // A non-string kwarg name is rejected before the member is replaced.
  EXPECT_THROW(InjectKwargTransform("greeter.echo", 7, 1).apply(), TypeError);
  EXPECT_TRUE(greeter_->get("echo").is(echo));  // a failing apply leaves the member alone
}

// ---------------------------------------------------------------------------------------------
// Instructions and handoffs

TEST(InstructionTransformTest, SetAndAppendThenRevert) {
  struct Case {
    bool append;
    std::optional<std::string> before;
    std::string applied;
    std::string reverted;
  };
  // Append joins with "\n" and treats absent instructions as empty, so nullopt and "" both give
  // "\nS". In both kinds, absent instructions read back as "" after revert.
  const std::vector<Case> cases = {
      {true, "T", "T\nS", "T"}, {true, std::nullopt, "\nS", ""}, {true, "", "\nS", ""},
      {false, "T", "S", "T"},   {false, std::nullopt, "S", ""},
  };
  for (const Case& c : cases) {
    TestNetwork net(c.before);
    std::shared_ptr<Transform> transform;
    if (c.append) {
      transform = std::make_shared<AppendAgentInstructionsTransform>("triage", "S");
    } else {
      transform = std::make_shared<SetAgentInstructionsTransform>("triage", "S");
    }
    transform->apply(net.value);
    EXPECT_EQ(net.triage->instructions(), c.applied);
    transform->revert();
    EXPECT_EQ(net.triage->instructions(), c.reverted);
  }
}

TEST(InstructionTransformTest, EveryChangeGoesThroughTheSetterHook) {
  TestNetwork net;
  std::vector<std::string> calls;
  {
    // The hook replaces the instruction setter within this block, so each change arrives as
    // "Name:full text". Revert writes back the saved text through the same hook.
    hooks::ScopedHook redirect(hooks::table().halvorn_set_agent_instructions,
                               [&calls](const AgentPtr& agent, const std::string& text) {
                                 calls.push_back(agent->name() + ":" + text);
                               });
    AppendAgentInstructionsTransform append("triage", "more");
    append.apply(net.value);
    append.revert();
  }
  EXPECT_EQ(calls,
            (std::vector<std::string>{"Triage:Route the user.\nmore", "Triage:Route the user."}));
  EXPECT_EQ(net.triage->instructions(), "Route the user.");

  SetAgentInstructionsTransform set("triage", "new");
  set.apply(net.value);
  {
    // A ScopedHook with no function leaves the setter missing, and both revert and a fresh apply
    // then fail with LoadError.
    hooks::ScopedHook missing(hooks::table().halvorn_set_agent_instructions);
    EXPECT_THROW(set.revert(), LoadError);
    EXPECT_THROW(SetAgentInstructionsTransform("billing", "x").apply(net.value), LoadError);
  }
  // Billing's apply failed before writing, so its instructions are unchanged.
  EXPECT_EQ(net.billing->instructions(), "Bill.");
}

TEST(InstructionTransformTest, WrongKindsFailWithTypeErrorAndChangeNothing) {
  TestNetwork net;
  // The text must be a string: an integer, a null Value and a List are all rejected.
  EXPECT_THROW(SetAgentInstructionsTransform("triage", 5).apply(net.value), TypeError);
  EXPECT_THROW(SetAgentInstructionsTransform("triage", Value()).apply(net.value), TypeError);
  EXPECT_THROW(AppendAgentInstructionsTransform("triage", List{}).apply(net.value), TypeError);
  // A non-string agent name is a TypeError, while a string naming no member is an AttributeError.
  EXPECT_THROW(AppendAgentInstructionsTransform(1, "x").apply(net.value), TypeError);
  EXPECT_THROW(AppendAgentInstructionsTransform("nobody", "x").apply(net.value), AttributeError);
  EXPECT_EQ(net.triage->instructions(), "Route the user.");
  // The helper behind both instruction transforms also refuses a null Value.
  EXPECT_THROW(_set_agent_instructions(net.triage, Value()), TypeError);
}

TEST(SetHandoffsTest, NamesResolveInOrderAndRevertRestoresACopy) {
  struct Case {
    List names;
    std::vector<std::string> handoffs;
  };
  // Names resolve in list order against the network. Unknown names are skipped and duplicates are
  // kept, so {support, missing, support} gives two Support handoffs. An agent may also hand off to
  // itself.
  const std::vector<Case> cases = {
      {{"support", "missing", "support"}, {"Support", "Support"}},
      {{"missing", "other"}, {}},
      {{}, {}},
      {{"billing", "triage"}, {"Billing", "Triage"}},
  };
  for (const Case& c : cases) {
    TestNetwork net;
    SetHandoffsTransform transform("triage", c.names);
    transform.apply(net.value);
    std::vector<std::string> names;
    for (const AgentPtr& agent : net.triage->handoffs()) names.push_back(agent->name());
    EXPECT_EQ(names, c.handoffs);
    transform.revert();
    // Revert restores the saved list, which compares equal to the original {billing}.
    EXPECT_EQ(net.triage->handoffs(), std::vector<AgentPtr>{net.billing});
  }
}

TEST(SetHandoffsTest, WrongKindsFailAndChangeNothing) {
  TestNetwork net;
  // The names must be a List of strings, and the agent must exist; no failure leaves a partial
  // change.
  EXPECT_THROW(SetHandoffsTransform("triage", 12).apply(net.value), TypeError);
  EXPECT_THROW(SetHandoffsTransform("triage", List{"billing", 3}).apply(net.value), TypeError);
  EXPECT_THROW(SetHandoffsTransform("nobody", List{}).apply(net.value), AttributeError);
  EXPECT_EQ(net.triage->handoffs(), std::vector<AgentPtr>{net.billing});
}

TEST(AddToSessionlessTest, AddsAndRemovesTheNameEvenWhenItWasThereBefore) {
  SessionlessSet sessionless{"triage"};
  AddToSessionlessTransform transform("triage");
  // Applying adds the name even when it is already present. Revert then removes it, so the set
  // ends empty although "triage" was there before.
  transform.apply(Value(), &sessionless);
  EXPECT_EQ(sessionless, SessionlessSet{"triage"});
  // The set is remembered by address until revert, which clears it to nullptr.
  EXPECT_EQ(transform.sessionless_set(), &sessionless);
  transform.revert();
  EXPECT_TRUE(sessionless.empty());
  EXPECT_EQ(transform.sessionless_set(), nullptr);
  // A non-string name fails before the set is touched.
  EXPECT_THROW(AddToSessionlessTransform(3).apply(Value(), &sessionless), TypeError);
  EXPECT_TRUE(sessionless.empty());
}

// ---------------------------------------------------------------------------------------------
// The variant context

// A transform that writes what happens to it into a shared log and fails on request.
class Probe : public Transform {
 public:
  // kApplyTypeOnce throws only on the first apply, so a single retry succeeds. kApplyTypeAlways
  // throws every time, so the retry fails too.
  enum class Fail { kNever, kApplyRuntime, kApplyTypeOnce, kApplyTypeAlways, kRevert, kStop };

  // The log is held by reference and must outlive the probe.
  Probe(std::string name, std::vector<std::string>& log, Fail fail = Fail::kNever)
      : name_(std::move(name)), log_(log), fail_(fail) {}

  void apply(const Value&) override {
    ++applies_;
    log_.push_back("apply " + name_);
    if (fail_ == Fail::kApplyRuntime) throw RuntimeError(name_ + " failed");
    if (fail_ == Fail::kApplyTypeAlways || (fail_ == Fail::kApplyTypeOnce && applies_ == 1)) {
      throw TypeError(name_ + " wrong kind");
    }
  }
  void revert() override {
    log_.push_back("revert " + name_);
    if (fail_ == Fail::kRevert) throw RuntimeError("revert failed");
    // Signal number 2 is what the stop test checks on the caught exception.
    if (fail_ == Fail::kStop) throw StopRequested(2);
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  Fail fail_;
  int applies_ = 0;
};

// Builds the Map shape build_variant_context reads: a name and an "apply" List of transforms
// wrapped by transform_value.
Value variant_of(const std::vector<std::shared_ptr<Transform>>& transforms) {
  List apply;
  for (const auto& transform : transforms) apply.push_back(transform_value(transform));
  return Map{{"name", "v"}, {"apply", apply}};
}

TEST(VariantContextTest, AppliesInOrderAndRevertsInReverseOnEveryWayOut) {
  using F = Probe::Fail;
  struct Case {
    std::string label;
    std::vector<F> fails;
    bool body_fails;
    std::vector<std::string> log;
    std::string error;  // message of what reaches the caller, "" for none
  };
  // Only transforms whose apply succeeded are reverted, so a failing c or b is never reverted. A
  // failing revert is swallowed and reverting continues. A TypeError is retried once, and a second
  // TypeError propagates.
  const std::vector<Case> cases = {
      {"normal",
       {F::kNever, F::kNever, F::kNever},
       false,
       {"apply a", "apply b", "apply c", "body", "revert c", "revert b", "revert a"},
       ""},
      {"third apply fails",
       {F::kNever, F::kNever, F::kApplyRuntime},
       false,
       {"apply a", "apply b", "apply c", "revert b", "revert a"},
       "c failed"},
      {"body fails",
       {F::kNever, F::kNever},
       true,
       {"apply a", "apply b", "body", "revert b", "revert a"},
       "body failed"},
      {"revert failure is swallowed",
       {F::kNever, F::kRevert, F::kNever},
       false,
       {"apply a", "apply b", "apply c", "body", "revert c", "revert b", "revert a"},
       ""},
      {"type error retried once",
       {F::kApplyTypeOnce, F::kNever},
       false,
       {"apply a", "apply a", "apply b", "body", "revert b", "revert a"},
       ""},
      {"second type error propagates",
       {F::kNever, F::kApplyTypeAlways},
       false,
       {"apply a", "apply b", "apply b", "revert a"},
       "b wrong kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> log;
    std::vector<std::shared_ptr<Transform>> probes;
    for (std::size_t i = 0; i < c.fails.size(); ++i) {
      // Probes are named "a", "b", "c" from their position, matching the expected logs.
      probes.push_back(
          std::make_shared<Probe>(std::string(1, static_cast<char>('a' + i)), log, c.fails[i]));
    }
    const std::string error = message_of([&] {
      build_variant_context(variant_of(probes), Value(), nullptr, [&] {
        log.emplace_back("body");
        if (c.body_fails) throw ValueError("body failed");
      });
    });
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
  }
}

// The body's ValueError starts the reverting, but a StopRequested from b's revert stops it, so a
// is never reverted. The StopRequested replaces the ValueError and reaches the caller.
TEST(VariantContextTest, StopRequestedFromARevertEndsTheRevertingAndPropagates) {
  std::vector<std::string> log;
  const Value variant = variant_of({std::make_shared<Probe>("a", log),
                                    std::make_shared<Probe>("b", log, Probe::Fail::kStop),
                                    std::make_shared<Probe>("c", log)});
  bool stopped = false;
  try {
    build_variant_context(variant, Value(), nullptr, [] { throw ValueError("body failed"); });
  } catch (const StopRequested& stop) {
    stopped = stop.signal_number() == 2;
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(log,
            (std::vector<std::string>{"apply a", "apply b", "apply c", "revert c", "revert b"}));
}

TEST(VariantContextTest, SessionlessTransformGetsTheSetAndIsRevertedAfterLaterTransforms) {
  TestNetwork net;
  SessionlessSet sessionless;
  std::vector<std::string> log;
  std::vector<std::string> seen_in_between;
  class Observer : public Transform {
   public:
    explicit Observer(std::function<void()> on_revert) : on_revert_(std::move(on_revert)) {}
    void apply(const Value&) override {}
    void revert() override { on_revert_(); }

   private:
    std::function<void()> on_revert_;
  };
  // Reverting in reverse undoes the handoffs first, then runs the observer, and only then removes
  // "support". The observer therefore sees one handoff and the name still in the set.
  const Value variant = variant_of(
      {std::make_shared<AddToSessionlessTransform>("support"), std::make_shared<Observer>([&] {
         seen_in_between.push_back(std::to_string(sessionless.count("support")));
         seen_in_between.push_back(std::to_string(net.triage->handoffs().size()));
       }),
       std::make_shared<SetHandoffsTransform>("triage", List{})});
  // Both runs must behave the same, so state saved on apply is renewed each time.
  for (int run = 0; run < 2; ++run) {  // the same variant can be entered again
    build_variant_context(variant, net.value, &sessionless, [&] {
      EXPECT_EQ(sessionless, SessionlessSet{"support"});
      EXPECT_TRUE(net.triage->handoffs().empty());
    });
    EXPECT_TRUE(sessionless.empty());
    EXPECT_EQ(net.triage->handoffs(), std::vector<AgentPtr>{net.billing});
  }
  // handoffs were back (1) while the name was still in the set (1)
  EXPECT_EQ(seen_in_between, (std::vector<std::string>{"1", "1", "1", "1"}));
}

TEST(VariantContextTest, FailuresBeforeAnythingIsAppliedAndNotRetried) {
  TestNetwork net;
  std::vector<std::string> log;
  bool ran = false;
  const auto body = [&ran] { ran = true; };
  // A variant that is not a Map, or whose "apply" is null, is rejected before any transform or the
  // body runs.
  EXPECT_THROW(build_variant_context(List{}, net.value, nullptr, body), TypeError);
  EXPECT_THROW(build_variant_context(Map{{"apply", Value()}}, net.value, nullptr, body), TypeError);
  EXPECT_FALSE(ran);

  const Value no_set = variant_of(
      {std::make_shared<Probe>("a", log), std::make_shared<AddToSessionlessTransform>("support")});
  // With no set, the sessionless transform fails with RuntimeError after a was applied, so a is
  // reverted and the error is not retried.
  EXPECT_EQ(message_of([&] { build_variant_context(no_set, net.value, nullptr, body); }),
            "AddToSessionlessTransform requires a sessionless set");
  EXPECT_EQ(log, (std::vector<std::string>{"apply a", "revert a"}));

  // A type error of the sessionless transform is retried without the set.
  SessionlessSet sessionless;
  const Value bad_name = variant_of({std::make_shared<AddToSessionlessTransform>(5)});
  EXPECT_EQ(message_of([&] { build_variant_context(bad_name, net.value, &sessionless, body); }),
            "AddToSessionlessTransform requires a sessionless set");

  // A List element that is not a transform is an AttributeError.
  EXPECT_THROW(build_variant_context(Map{{"apply", List{1}}}, net.value, nullptr, body),
               AttributeError);
  EXPECT_FALSE(ran);

  // A variant without an "apply" entry applies nothing and still runs the body.
  build_variant_context(Map{{"name", "baseline"}}, net.value, nullptr, body);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace veltrix_tester::sandbox::variants
