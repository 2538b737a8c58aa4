// The prompt-dialect scope, the two one-shot --dialect warnings, and the parsing of benchmark model
// specs into their parts and session-prefix slugs. The framework is a fake reached through the
// hook table, so that "absent", "settings without the attribute" and failing calls are real paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "halvorn/settings.h"
#include "veltrix_tester/conductor.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::conductor {
namespace {

using logging::Level;
using logging::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The variable the scope switches; the fake framework records its value at every configure call,
// so the order of the variable and framework changes can be checked.
constexpr const char* kVariable = "PROMPT_DIALECT_ENABLED";

// A settings object with the two attributes given (nullopt: the object lacks it).
class FakeSettings : public halvorn::Settings {
 public:
  // The base-class arguments are fixed; only the two overridden attributes matter here.
  FakeSettings(std::optional<Json> dialect, std::optional<std::string> optim_mode)
      : Settings(std::nullopt, "off"),
        dialect_(std::move(dialect)),
        optim_mode_(std::move(optim_mode)) {}
  // The stored dialect Json is returned as is, so a settings object holding a null Json differs
  // from one lacking the attribute (nullopt). The optim mode is wrapped into Json only when it was
  // given, and every other name reads as missing.
  std::optional<Json> attribute(std::string_view name) const override {
    if (name == "prompt_dialect_enabled") return dialect_;
    if (name == "prompt_optim_mode" && optim_mode_) return Json(*optim_mode_);
    return std::nullopt;
  }

 private:
  // nullopt makes the attribute missing from the settings object; a value, even a null Json, makes
  // it present.
  std::optional<Json> dialect_;
  std::optional<std::string> optim_mode_;
};

// The agent framework as the hook table shows it: either absent (both entries empty) or a fake
// whose settings hold the attributes given. Every call is recorded with the dialect variable's
// value at that moment; `fail_configure_call` (1-based) makes that call of configure throw.
class FakeFramework {
 public:
  // The defaults describe a present framework whose settings lack both attributes and whose calls
  // all succeed.
  struct Options {
    bool present = true;
    std::optional<Json> dialect;            // prompt_dialect_enabled of the settings
    std::optional<std::string> optim_mode;  // prompt_optim_mode of the settings
    // The counter is raised before the comparison, so the first call is 1, and 0 never matches: no
    // call fails.
    int fail_configure_call = 0;
    bool fail_get_config = false;
  };

  // Both hooks are installed for the fake's lifetime. When `present` is false, both entries are
  // nullptr, which is how the code under test sees no framework. The initializers read
  // options_.present, which is only valid because options_ is declared before the two hooks.
  explicit FakeFramework(Options options)
      : options_(std::move(options)),
        configure_(hooks::table().halvorn_configure,
                   options_.present
                       ? hooks::Hook<void(const halvorn::ConfigureOptions&)>::Function(
                             [this](const halvorn::ConfigureOptions& o) { configure(o); })
                       : nullptr),
        get_config_(hooks::table().halvorn_get_config,
                    options_.present
                        ? hooks::Hook<std::shared_ptr<const halvorn::Settings>()>::Function(
                              [this] { return get_config(); })
                        : nullptr) {}

  // The bodies run by the scope append "body" to this same vector, so it shows how the framework
  // calls and the body interleave.
  std::vector<std::string> calls;

 private:
  // Records the requested boolean ("none" when the options carry none) and the variable's current
  // value, then throws on the chosen call before changing anything. For example,
  // fail_configure_call = 2 lets the entry call succeed and breaks the restoring call.
  void configure(const halvorn::ConfigureOptions& o) {
    ++configure_calls_;
    calls.push_back(
        std::string("configure ") +
        (o.prompt_dialect_enabled ? (*o.prompt_dialect_enabled ? "true" : "false") : "none") +
        " env=" + env::get(kVariable).value_or("<unset>"));
    if (configure_calls_ == options_.fail_configure_call) throw RuntimeError("configure broke");
    // A new boolean is stored only when the settings already hold the attribute, so a framework
    // without it keeps reporting it missing after configure; the "not restored" cases rely on
    // that.
    if (o.prompt_dialect_enabled && options_.dialect) options_.dialect = *o.prompt_dialect_enabled;
  }
  // Each call builds a fresh settings snapshot from the current options, so a boolean stored by an
  // earlier configure shows in later reads.
  std::shared_ptr<const halvorn::Settings> get_config() {
    calls.push_back("get_config");
    if (options_.fail_get_config) throw RuntimeError("settings broke");
    return std::make_shared<FakeSettings>(options_.dialect, options_.optim_mode);
  }

  Options options_;
  // Counts every configure call, the failing one included.
  int configure_calls_ = 0;
  hooks::ScopedHook<void(const halvorn::ConfigureOptions&)> configure_;
  hooks::ScopedHook<std::shared_ptr<const halvorn::Settings>()> get_config_;
};

// ---------------------------------------------------------------------------------------------
// The scope

struct ScopeCase {
  // Also the test's suffix, through the name generator of the instantiation.
  std::string name;
  // The state passed to _dialect_env; nullopt makes the scope run the body without touching the
  // variable or the framework.
  std::optional<bool> state;
  std::optional<std::string> before;  // the variable before the scope (nullopt: unset)
  // Decides whether the framework is present, what its settings hold, and which call fails.
  FakeFramework::Options framework;
  bool body_throws = false;
  // Expected:
  std::optional<std::string> during;  // the variable inside the body; nullopt: body not run
  std::optional<std::string> after;
  // The full expected sequence of framework calls and "body", in order.
  std::vector<std::string> calls;
  std::string error;  // the message that leaves the scope; empty: none
};

class DialectEnvScope : public ::testing::TestWithParam<ScopeCase> {};

// Each case builds its own variable override, fake framework and log capture, so no state carries
// between cases.
TEST_P(DialectEnvScope, SwitchesAndRestoresInOrder) {
  const ScopeCase& c = GetParam();
  // Sets the variable to c.before, or unsets it for nullopt, and undoes that when the test ends.
  env::ScopedOverride variable(kVariable, c.before);
  FakeFramework framework(c.framework);
  LogCapture capture;
  std::optional<std::string> during;
  bool ran = false;
  std::string error;
  try {
    // The body records that it ran and the value it saw, then optionally throws, so restoring on
    // an exception is exercised.
    _dialect_env(c.state, [&] {
      ran = true;
      during = env::get(kVariable).value_or("<unset>");
      framework.calls.push_back("body");
      if (c.body_throws) throw ValueError("body broke");
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  // `during` is nullopt exactly when the body must be skipped, as when the entry call to the
  // framework throws.
  EXPECT_EQ(ran, c.during.has_value());
  EXPECT_EQ(during, c.during);
  // Read before the override is undone, so this checks the scope's own restore of the variable.
  EXPECT_EQ(env::get(kVariable), c.after);
  EXPECT_EQ(framework.calls, c.calls);
  EXPECT_EQ(error, c.error);
  // No path of the scope may log anything.
  EXPECT_THAT(capture.records(), IsEmpty());
}

// "FrameworkFalseStateTrue…" traces the order: get_config reads false, configure true runs with
// env=true, the body runs, then configure false still sees env=true. The framework is therefore
// restored before the variable goes back to "0". Settings lacking the attribute, or holding null,
// are configured at entry but never restored. A configure failing at exit replaces the body's
// error and leaves the variable switched.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialectEnvScope,
    ::testing::Values(
        ScopeCase{.name = "StateNoneTouchesNothing",
                  .state = std::nullopt,
                  .before = "x",
                  .framework = {.dialect = false},
                  .during = "x",
                  .after = "x",
                  .calls = {"body"}},
        ScopeCase{.name = "StateNoneWithAFailingBody",
                  .state = std::nullopt,
                  .before = std::nullopt,
                  .framework = {.dialect = false},
                  .body_throws = true,
                  .during = "<unset>",
                  .after = std::nullopt,
                  .calls = {"body"},
                  .error = "body broke"},
        ScopeCase{.name = "UnsetBeforeIsUnsetAfter",
                  .state = true,
                  .before = std::nullopt,
                  .framework = {.present = false},
                  .during = "true",
                  .after = std::nullopt,
                  .calls = {"body"}},
        ScopeCase{.name = "EmptyBeforeIsEmptyAfter",
                  .state = true,
                  .before = "",
                  .framework = {.present = false},
                  .during = "true",
                  .after = "",
                  .calls = {"body"}},
        ScopeCase{.name = "OneBeforeIsOneAfter",
                  .state = false,
                  .before = "1",
                  .framework = {.present = false},
                  .during = "false",
                  .after = "1",
                  .calls = {"body"}},
        ScopeCase{.name = "SettingsWithoutTheAttributeAreSwitchedButNotRestored",
                  .state = true,
                  .before = std::nullopt,
                  .framework = {.optim_mode = "off"},
                  .during = "true",
                  .after = std::nullopt,
                  .calls = {"get_config", "configure true env=true", "body"}},
        ScopeCase{.name = "SettingsHoldingNoneAreNotRestored",
                  .state = false,
                  .before = "1",
                  .framework = {.dialect = nullptr},
                  .during = "false",
                  .after = "1",
                  .calls = {"get_config", "configure false env=false", "body"}},
        ScopeCase{
            .name = "FrameworkFalseStateTrueRestoresTheFrameworkBeforeTheVariable",
            .state = true,
            .before = "0",
            .framework = {.dialect = false},
            .during = "true",
            .after = "0",
            .calls = {"get_config", "configure true env=true", "body", "configure false env=true"}},
        ScopeCase{
            .name = "AFailingBodyStillRestoresBothThenItsErrorLeaves",
            .state = true,
            .before = std::nullopt,
            .framework = {.dialect = false},
            .body_throws = true,
            .during = "true",
            .after = std::nullopt,
            .calls = {"get_config", "configure true env=true", "body", "configure false env=true"},
            .error = "body broke"},
        ScopeCase{.name = "ConfigureFailingAtEntrySkipsTheBodyAndRestoresOnlyTheVariable",
                  .state = true,
                  .before = "1",
                  .framework = {.dialect = false, .fail_configure_call = 1},
                  .during = std::nullopt,
                  .after = "1",
                  .calls = {"get_config", "configure true env=true"},
                  .error = "configure broke"},
        ScopeCase{.name = "GetConfigFailingAtEntrySkipsTheBody",
                  .state = false,
                  .before = std::nullopt,
                  .framework = {.dialect = false, .fail_get_config = true},
                  .during = std::nullopt,
                  .after = std::nullopt,
                  .calls = {"get_config"},
                  .error = "settings broke"},
        ScopeCase{
            .name = "ConfigureFailingAtExitLeavesTheVariableAndReplacesTheBodysError",
            .state = true,
            .before = "1",
            .framework = {.dialect = false, .fail_configure_call = 2},
            .body_throws = true,
            .during = "true",
            .after = "true",
            .calls = {"get_config", "configure true env=true", "body", "configure false env=true"},
            .error = "configure broke"}),
    [](const ::testing::TestParamInfo<ScopeCase>& param_info) { return param_info.param.name; });

// With the bundled framework: a framework that had no boolean keeps the state of the scope; one
// that had a boolean gets it back.
TEST(DialectEnv, TheFrameworkKeepsTheLastStateOnlyWhenItHadNoneBefore) {
  // The bundled framework's config is reset before and after, so this test neither sees nor leaves
  // any earlier state.
  halvorn::reset_config();
  env::ScopedOverride variable(kVariable, std::nullopt);
  // After the reset the framework holds no boolean, so the false set by this scope is kept after
  // it ends.
  _dialect_env(false, [] { EXPECT_EQ(halvorn::get_config()->prompt_dialect_enabled(), false); });
  EXPECT_EQ(halvorn::get_config()->prompt_dialect_enabled(), false);
  // The framework now holds false, so the scope applies true inside and restores false on leaving.
  _dialect_env(true, [] { EXPECT_EQ(halvorn::get_config()->prompt_dialect_enabled(), true); });
  EXPECT_EQ(halvorn::get_config()->prompt_dialect_enabled(), false);
  // Both scopes put the variable back to unset.
  EXPECT_EQ(env::get(kVariable), std::nullopt);
  halvorn::reset_config();
}

// _apply_halvorn_dialect_config returns the framework's previous boolean, or nullopt when it
// cannot read or change one.
TEST(ApplyHalvornDialectConfig, ReturnsThePreviousBooleanOrNothing) {
  env::ScopedOverride variable(kVariable, std::nullopt);
  {
    // With no framework, apply returns nullopt and restore does nothing, without error.
    FakeFramework framework({.present = false});
    EXPECT_EQ(_apply_halvorn_dialect_config(true), std::nullopt);
    _restore_halvorn_dialect_config(false);  // nothing to restore into: no error
  }
  {
    // Only one of the two functions can be loaded: nothing is called.
    FakeFramework framework({.dialect = false});
    // A ScopedHook given no function empties only get_config within this block, so configure stays
    // loaded.
    hooks::ScopedHook no_get_config(hooks::table().halvorn_get_config);
    EXPECT_EQ(_apply_halvorn_dialect_config(true), std::nullopt);
    EXPECT_THAT(framework.calls, IsEmpty());
    // Restoring nullopt calls nothing, but restoring a boolean calls configure even without
    // get_config; the variable is still unset.
    _restore_halvorn_dialect_config(std::nullopt);
    EXPECT_THAT(framework.calls, IsEmpty());
    _restore_halvorn_dialect_config(true);
    EXPECT_THAT(framework.calls, ElementsAre("configure true env=<unset>"));
  }
  {
    FakeFramework framework({.dialect = true});
    // The fake keeps each configured value: the first apply returns the initial true and stores
    // false, so the second apply returns false.
    EXPECT_EQ(_apply_halvorn_dialect_config(false), true);
    EXPECT_EQ(_apply_halvorn_dialect_config(true), false);
  }
}

// ---------------------------------------------------------------------------------------------
// The one-shot warnings

constexpr const char* kServiceBannerOn =
    "========================================================================\n"
    "--dialect=on in service mode: the Halvorn server currently ONLY LOGS\n"
    "prompt_dialect_enabled per-request; it does NOT rebuild agents.\n"
    "Both 'on' and 'off' runs will produce the same behavior — KPI deltas are noise, not signal.\n"
    "For a real A/B, restart the Halvorn service with PROMPT_DIALECT_ENABLED=true|false in the "
    "environment and run benchmark once per setting.\n"
    "========================================================================";

// Builds the expected warning with the dialect and mode inserted verbatim, so a mode written "Off"
// shows in that case.
std::string optim_warning(const std::string& dialect, const std::string& mode) {
  return "--dialect=" + dialect + " combined with halvorn prompt_optim_mode=" + mode +
         ": if the prompt hash is cached for the target model, the DSPy-optimized text bypasses "
         "the dialect adapter entirely — both 'on' and 'off' iterations would then produce "
         "identical behavior. Set PROMPT_OPTIM_MODE=off in the environment for a valid dialect "
         "A/B.";
}

// The data folder does not exist; the warning methods these tests call need no data.
TestLocal orchestrator(const std::string& dialect_mode) {
  return TestLocal({.mode = "service",
                    .client = "acme",
                    .data_dir = "no-such-data",
                    .dialect_mode = dialect_mode});
}

// Six calls, three of them in service mode, must log exactly one warning and set the flag.
TEST(ServiceDialectWarning, IsTheSixLineBannerOnceForServiceModeOnly) {
  TestLocal local = orchestrator("on");
  LogCapture capture;
  // Each literal is copied into a std::string for the call.
  for (const std::string mode : {"local", "auto", "service", "service", "local", "service"}) {
    local._warn_if_service_mode_dialect_has_no_effect(mode);
  }
  EXPECT_TRUE(local.service_dialect_warned());
  EXPECT_THAT(capture.messages(), ElementsAre(kServiceBannerOn));
  std::vector<std::string> lines;
  std::istringstream message(capture.messages().at(0));
  // The banner's lines are split on newlines: six lines, with the first and last made of 72 '='
  // characters.
  for (std::string line; std::getline(message, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.front(), std::string(72, '='));
  EXPECT_EQ(lines.back(), std::string(72, '='));
  // One record, at warning level, from the "veltrix_tester" logger.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, Level::kWarning);
  EXPECT_EQ(capture.records()[0].logger, "veltrix_tester");
}

// With dialect "auto", service mode neither warns nor sets the flag.
TEST(ServiceDialectWarning, NeverInDialectAuto) {
  TestLocal local = orchestrator("auto");
  LogCapture capture;
  local._warn_if_service_mode_dialect_has_no_effect("service");
  EXPECT_FALSE(local.service_dialect_warned());
  EXPECT_THAT(capture.records(), IsEmpty());
}

struct OptimCase {
  std::string name;
  std::string dialect_mode;
  std::string run_mode;
  FakeFramework::Options framework;
  // Expected for both the flag and the single message.
  bool warns;
  // The mode as the settings hold it, case kept.
  std::string shown_mode = "";  // the mode in the warning
};

class OptimCacheWarning : public ::testing::TestWithParam<OptimCase> {};

// The method is called twice per case, so a warning must appear at most once.
TEST_P(OptimCacheWarning, WarnsOnlyWhenTheCacheCanMaskTheDialect) {
  const OptimCase& c = GetParam();
  FakeFramework framework(c.framework);
  TestLocal local = orchestrator(c.dialect_mode);
  LogCapture capture;
  local._warn_if_optim_cache_may_mask_dialect(c.run_mode);
  local._warn_if_optim_cache_may_mask_dialect(c.run_mode);
  EXPECT_EQ(local.optim_cache_warned(), c.warns);
  if (c.warns) {
    // Only warnings from the "veltrix_tester" logger are compared.
    EXPECT_THAT(capture.messages("veltrix_tester", Level::kWarning),
                ElementsAre(optim_warning(c.dialect_mode, c.shown_mode)));
  } else {
    EXPECT_THAT(capture.records(), IsEmpty());
  }
}

// A warning needs all of the following: dialect "on" or "both", run mode "local", a present
// framework, and settings holding prompt_optim_mode. The mode comparison is case-sensitive, so
// "off" is silent while "Off" warns; dialect "auto" and the run modes "service" and "auto" never
// warn.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptimCacheWarning,
    ::testing::Values(
        OptimCase{
            "LocalWithAnOptimisationMode", "both", "local", {.optim_mode = "dspy"}, true, "dspy"},
        OptimCase{"OffInCapitalsWarns", "on", "local", {.optim_mode = "Off"}, true, "Off"},
        OptimCase{"OffDoesNotWarn", "off", "local", {.optim_mode = "off"}, false},
        OptimCase{"SettingsWithoutTheModeDoNotWarn", "on", "local", {.dialect = true}, false},
        OptimCase{"AnAbsentFrameworkDoesNotWarn", "on", "local", {.present = false}, false},
        OptimCase{"DialectAutoNeverWarns", "auto", "local", {.optim_mode = "dspy"}, false},
        OptimCase{"ServiceModeDoesNotWarn", "on", "service", {.optim_mode = "dspy"}, false},
        OptimCase{"RunModeAutoDoesNotWarn", "on", "auto", {.optim_mode = "dspy"}, false}),
    [](const ::testing::TestParamInfo<OptimCase>& param_info) { return param_info.param.name; });

// Three early exits leave the flag unset: no framework, mode "off", and a get_config that throws.
// A fourth call with a real mode must therefore still check and warn.
TEST(OptimCacheWarning, AnEarlyReturnLeavesTheFlagSoTheCheckIsMadeAgain) {
  TestLocal local = orchestrator("on");
  LogCapture capture;
  {
    FakeFramework absent({.present = false});
    local._warn_if_optim_cache_may_mask_dialect("local");
  }
  {
    FakeFramework off({.optim_mode = "off"});
    local._warn_if_optim_cache_may_mask_dialect("local");
  }
  {
    FakeFramework failing({.optim_mode = "dspy", .fail_get_config = true});
    // The settings error is not caught by the warning method; it leaves as RuntimeError.
    EXPECT_THROW(local._warn_if_optim_cache_may_mask_dialect("local"), RuntimeError);
  }
  EXPECT_FALSE(local.optim_cache_warned());
  EXPECT_THAT(capture.records(), IsEmpty());
  FakeFramework on({.optim_mode = "dspy"});
  local._warn_if_optim_cache_may_mask_dialect("local");
  EXPECT_TRUE(local.optim_cache_warned());
  EXPECT_THAT(capture.messages(), ElementsAre(optim_warning("on", "dspy")));
}

// ---------------------------------------------------------------------------------------------
// Model specs and slugs

TEST(ParseModelSpec, SplitsAtTheFirstThreeColons) {
  // Expected parts are model, provider, base URL and key. A spec without a colon gets the default
  // provider, but "m:" gives an empty one; empty third or fourth parts become nullopt, and spaces
  // are kept. For example, "m:custom:a:b:c" splits at the first three colons, leaving "b:c" as the
  // key. A bracketed third part is taken whole only when the closing bracket ends the spec or is
  // followed by a colon, and "[]" gives nullopt.
  const std::vector<std::pair<std::string, ModelSpec>> cases = {
      {"gpt-4.1", {"gpt-4.1", "azure", std::nullopt, std::nullopt}},
      {"gpt-4.1:azure", {"gpt-4.1", "azure", std::nullopt, std::nullopt}},
      {"gpt-4o:openai", {"gpt-4o", "openai", std::nullopt, std::nullopt}},
      {"gpt-4o:openai::sk-1", {"gpt-4o", "openai", std::nullopt, "sk-1"}},
      {"m:custom:a:b:c", {"m", "custom", "a", "b:c"}},
      {"m:custom:a:", {"m", "custom", "a", std::nullopt}},
      {"m:", {"m", "", std::nullopt, std::nullopt}},
      {"M:Azure", {"M", "Azure", std::nullopt, std::nullopt}},
      {"", {"", "azure", std::nullopt, std::nullopt}},
      {":openai", {"", "openai", std::nullopt, std::nullopt}},
      {" m : x ", {" m ", " x ", std::nullopt, std::nullopt}},
      // A URL without brackets is cut at its own colons.
      {"m:custom:http://127.0.0.1:8080/v1", {"m", "custom", "http", "//127.0.0.1:8080/v1"}},
      // A bracketed base URL is taken whole.
      {"m:custom:[http://127.0.0.1:8080/v1]:key",
       {"m", "custom", "http://127.0.0.1:8080/v1", "key"}},
      {"m:custom:[http://h:1/v1]", {"m", "custom", "http://h:1/v1", std::nullopt}},
      {"m:custom:[http://h:1/v1]:", {"m", "custom", "http://h:1/v1", std::nullopt}},
      {"m:custom:[http://h:1]:k:e:y", {"m", "custom", "http://h:1", "k:e:y"}},
      {"m:custom:[http://[::1]:8080/v1]:k", {"m", "custom", "http://[::1]:8080/v1", "k"}},
      {"m:custom:[]:k", {"m", "custom", std::nullopt, "k"}},
      {"m:azure:[https://acme.example/]", {"m", "azure", "https://acme.example/", std::nullopt}},
      // Brackets that do not enclose the whole third part are plain text.
      {"m:custom:[a]b:k", {"m", "custom", "[a]b", "k"}},
      {"m:custom:[http://h:1", {"m", "custom", "[http", "//h:1"}},
      {"m:openai::[k]", {"m", "openai", std::nullopt, "[k]"}},
  };
  // The spec is streamed on failure, to name the case.
  for (const auto& [spec, expected] : cases) {
    EXPECT_EQ(parse_model_spec(spec), expected) << spec;
  }
}

// The name keeps everything but '-', '.' and '/', followed by six characters of a digest.
// "gpt-4.1" and "gpt-41" strip to the same "gpt41" but get different suffixes, so the digest is
// over the whole name. An empty name yields only the six characters.
TEST(ModelSlug, IsTheNameWithoutSeparatorsAndSixDigitsOfItsDigest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gpt-4.1", "gpt41df63c0"},
      {"gpt-41", "gpt412a8fa7"},
      {"org/model-1.5", "orgmodel15a2b1f8"},
      {"", "da39a3"},
  };
  for (const auto& [model, slug] : cases) EXPECT_EQ(_model_slug(model), slug) << model;
  // Other characters stay as they are, in their case.
  EXPECT_EQ(_model_slug("A_b:C d").substr(0, 7), "A_b:C d");
  EXPECT_EQ(_model_slug("A_b:C d").size(), 13u);
}

}  // namespace
}  // namespace veltrix_tester::conductor
