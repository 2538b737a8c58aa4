// The local benchmark in-process, end to end: a real network plug-in reloaded for every model, the
// agents runtime reaching the fake chat-completions service over the benchmark's provider, the
// dialect scope around each iteration, and the failures that skip one iteration or end the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_chat_service.h"
#include "halvorn/settings.h"
#include "support/bootstrap_env.h"
#include "support/cout_capture.h"
#include "support/temp_dir.h"
#include "veltrix_tester/agent_bootstrap.h"
#include "veltrix_tester/conductor.h"
#include "veltrix_tester/core/csv.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::conductor {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using logging::LogCapture;
using testing::ChatReply;
using testing::CoutCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedRequest;

// The environment variable the benchmark's dialect scope sets for each iteration; the fake records
// its value on every request.
constexpr const char* kDialectVariable = "PROMPT_DIALECT_ENABLED";
// Azure chat requests arrive under this prefix, followed by the deployment name; see azure_path.
constexpr const char* kAzurePath = "/openai/deployments/";

// One model request as the fake saw it, with the dialect setting of the process at that moment.
struct Seen {
  std::string path;
  std::string model;
  // "<unset>" when the variable is absent at request time.
  std::string dialect_variable;
  // "on" or "off" from halvorn's config, or "none" when the config holds no value.
  std::string dialect_config;

  // Defaulted equality lets ElementsAre compare whole records, and operator<< below prints them in
  // failure messages.
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.path << " " << seen.model << " " << seen.dialect_variable << " "
             << seen.dialect_config;
}

std::string azure_path(const std::string& deployment) {
  return std::string(kAzurePath) + deployment + "/chat/completions";
}

// The values of one column of a results CSV, row by row.
std::vector<std::string> column(const fs::path& results_csv, const std::string& name) {
  std::vector<std::vector<std::string>> records;
  // Results are read comma-separated, unlike the semicolon-separated cases input.
  csv::for_each_record(results_csv, ',',
                       [&](const csv::Record& record) { records.push_back(record.strings()); });
  std::vector<std::string> values;
  if (records.empty()) return values;
  // The index of the named column in the header row; if the name is missing, it equals the row
  // size and at() throws in the loop.
  const auto at = static_cast<std::size_t>(std::find(records[0].begin(), records[0].end(), name) -
                                           records[0].begin());
  for (std::size_t row = 1; row < records.size(); ++row) values.push_back(records[row].at(at));
  return values;
}

class LocalBenchmarkTest : public ::testing::Test {
 protected:
  LocalBenchmarkTest() {
    // Starts each test without any dialect config; the destructor resets it again so a config set
    // by a test does not leak.
    halvorn::reset_config();
    env_.set("AZURE_OPENAI_KEY", chat_.api_key());
    env_.set("AZURE_OPENAI_ENDPOINT", chat_.azure_endpoint());
    env_.set("AZURE_OPENAI_DEPLOYMENT", "env-deployment");
    // The manifest registers client "acme", so reloading the network plug-in for that client
    // succeeds.
    agent_bootstrap::configure_veltrix_services_root(
        env_.write_manifest("[networks]\nacme = \"acme_pkg.some.module\"\n"));
    // Echoes the user's message, noting the dialect setting the run sees.
    chat_.set_handler([this](const RecordedRequest& request) {
      // Read inside the handler so it shows the config in force while the request runs, that is,
      // inside the iteration's dialect scope.
      const auto config = halvorn::get_config()->prompt_dialect_enabled();
      {
        // seen_ is shared by the handler and the test body, so both sides take mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({request.path, request.model,
                         env::get(kDialectVariable).value_or("<unset>"),
                         config ? (*config ? "on" : "off") : "none"});
      }
      // Echoes the last message, which is the user's turn, so each reply equals the expected
      // message and every interaction passes.
      return ChatReply::text(request.json["messages"].back()["content"].get<std::string>());
    });
    // Two interactions of one test, so each model run makes exactly two requests.
    dir_.write("data/acme/cases.csv",
               "ID;Interaction;User_message;Expected_message;Tester AI\n"
               "T1;1;hello;hello;FALSE\n"
               "T1;2;again;again;FALSE\n");
  }
  ~LocalBenchmarkTest() override { halvorn::reset_config(); }

  TestLocal make(std::vector<std::string> models, const std::string& dialect_mode = "auto") {
    // Charts are off so the output folder holds only results files.
    return TestLocal({.mode = "local",
                      .client = "acme",
                      .data_dir = dir_.path() / "data",
                      .output_dir = dir_.path() / "out",
                      .models = std::move(models),
                      .dialect_mode = dialect_mode,
                      .charts = false});
  }

  // A spec of provider "custom" for the fake's OpenAI path.
  std::string custom(const std::string& model) const {
    // The custom spec form, model:custom:[base_url]:key, pointing at the fake's OpenAI-style path.
    return model + ":custom:[" + chat_.openai_base_url() + "]:" + chat_.api_key();
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock.
    return seen_;
  }
  void forget_seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

  // The one results CSV of `label`.
  fs::path results_of(const std::string& label) const {
    std::vector<fs::path> found;
    const std::string prefix = "results_acme_local_" + label + "_";
    for (const auto& entry : fs::directory_iterator(dir_.path() / "out")) {
      const std::string name = entry.path().filename().string();
      // The exact length check admits only the label followed by a fixed 19-character suffix,
      // rejecting files of longer labels that merely start with this one.
      if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 19) {
        found.push_back(entry.path());
      }
    }
    // EXPECT rather than ASSERT because the function returns a value; an empty path makes the
    // caller's later read fail.
    EXPECT_EQ(found.size(), 1u) << label;
    return found.empty() ? fs::path() : found[0];
  }

  static std::vector<std::string> banners(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.messages("veltrix_tester", Level::kInfo)) {
      // Only the per-iteration banner lines, in logged order.
      if (line.rfind("=== Benchmark", 0) == 0) out.push_back(line);
    }
    return out;
  }

  testing::FakeChatService chat_;
  testing::BootstrapEnv env_;
  testing::TempDir dir_;
  // Unsets the dialect variable for every test and restores it afterwards.
  env::ScopedOverride dialect_{kDialectVariable, std::nullopt};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Each benchmark model reaches the reloaded agents over its own provider and labels its results;
// afterwards a plain local run is back on the environment's Azure set-up.
TEST_F(LocalBenchmarkTest, EachModelReachesTheAgentsAndLabelsItsResults) {
  // One Azure model, whose deployment is named after the model, and one custom model served on the
  // fake's OpenAI path.
  TestLocal local = make({"gpt-4.1", custom("custom-model")});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_EQ(local.run(), 0);

  const std::string azure = azure_path("gpt-4.1");
  // Two requests per model; with dialect "auto" the variable stays unset and the config empty, and
  // the banners say dialect=None.
  EXPECT_THAT(seen(), ElementsAre(Seen{azure, "gpt-4.1", "<unset>", "none"},
                                  Seen{azure, "gpt-4.1", "<unset>", "none"},
                                  Seen{"/v1/chat/completions", "custom-model", "<unset>", "none"},
                                  Seen{"/v1/chat/completions", "custom-model", "<unset>", "none"}));
  EXPECT_THAT(column(results_of("gpt-4.1"), "model_label"), ElementsAre("gpt-4.1", "gpt-4.1"));
  EXPECT_THAT(column(results_of("custom-model"), "model_label"),
              ElementsAre("custom-model", "custom-model"));
  EXPECT_THAT(banners(capture),
              ElementsAre("=== Benchmark: model=gpt-4.1 provider=azure dialect=None ===",
                          "=== Benchmark: model=custom-model provider=custom dialect=None ==="));
  EXPECT_THAT(capture.messages("veltrix_tester", Level::kWarning), IsEmpty());
  // The API key must never be logged.
  EXPECT_THAT(capture.text(), Not(HasSubstr(chat_.api_key())));
  EXPECT_FALSE(agent_bootstrap::benchmark_provider_scope_open());

  forget_seen();
  // A plain run afterwards uses the environment's deployment again, showing that the benchmark's
  // provider changes were undone.
  EXPECT_EQ(local._run_single("acme", "local"), 0);
  EXPECT_THAT(seen(),
              ElementsAre(Seen{azure_path("env-deployment"), "env-deployment", "<unset>", "none"},
                          Seen{azure_path("env-deployment"), "env-deployment", "<unset>", "none"}));
  EXPECT_EQ(env::get("OPENAI_PROVIDER"), "azure");
}

// The reload and the run of each iteration happen inside its dialect scope.
TEST_F(LocalBenchmarkTest, DialectBothRunsEachModelOnceInEachState) {
  // Set before the run so that its restoration can be checked afterwards.
  env::ScopedOverride variable(kDialectVariable, "1");
  TestLocal local = make({custom("m")}, "both");
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_EQ(local.run(), 0);

  const std::string path = "/v1/chat/completions";
  // The "on" iteration sees the variable "true" with config on; the "off" iteration sees "false"
  // with config off.
  EXPECT_THAT(seen(),
              ElementsAre(Seen{path, "m", "true", "on"}, Seen{path, "m", "true", "on"},
                          Seen{path, "m", "false", "off"}, Seen{path, "m", "false", "off"}));
  EXPECT_EQ(env::get(kDialectVariable), "1");
  // Each dialect state gets its own label suffix and results file.
  EXPECT_THAT(column(results_of("m-dialect-on"), "model_label"),
              ElementsAre("m-dialect-on", "m-dialect-on"));
  EXPECT_THAT(column(results_of("m-dialect-off"), "model_label"),
              ElementsAre("m-dialect-off", "m-dialect-off"));
  EXPECT_THAT(banners(capture),
              ElementsAre("=== Benchmark: model=m provider=custom dialect=True ===",
                          "=== Benchmark: model=m provider=custom dialect=False ==="));
}

// A provider set-up or a reload that fails skips only its own iteration.
TEST_F(LocalBenchmarkTest, AFailedGuardedStepSkipsOnlyItsIteration) {
  struct Case {
    std::string spec;
    std::string error;
    // Removes the Azure key so that a bare spec, which falls back to the Azure provider, fails.
    bool without_azure = false;
  };
  const std::vector<Case> cases = {
      {"bad:", "Unknown provider: ''. Use 'azure', 'openai', or 'custom'."},
      {"bad:Azure", "Unknown provider: 'Azure'. Use 'azure', 'openai', or 'custom'."},
      {"bad:custom", "Custom provider requires base_url"},
      {"bad", "Azure OpenAI requires AZURE_OPENAI_KEY and AZURE_OPENAI_ENDPOINT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    forget_seen();
    env::ScopedOverride azure;
    if (c.without_azure) azure.with("AZURE_OPENAI_KEY", std::nullopt);
    // The failing spec sits between two good ones; the run returns 1, but "last" still runs.
    TestLocal local = make({custom("first"), c.spec, custom("last")});
    LogCapture capture(Level::kInfo);
    CoutCapture cout;
    EXPECT_EQ(local.run(), 1);
    EXPECT_THAT(capture.messages("veltrix_tester", Level::kError),
                ElementsAre("Failed to configure model bad dialect=None: " + c.error));
    std::vector<std::string> models;
    for (const Seen& s : seen()) models.push_back(s.model);
    EXPECT_THAT(models, ElementsAre("first", "first", "last", "last"));
  }
  // No results file is written for the skipped model.
  ASSERT_TRUE(fs::exists(dir_.path() / "out"));
  for (const auto& entry : fs::directory_iterator(dir_.path() / "out")) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("bad")));
  }
}

TEST_F(LocalBenchmarkTest, AReloadThatFailsSkipsTheIteration) {
  // Client "ghost" is not in the manifest, so the reload fails before any request is made; nothing
  // is written, not even the output folder.
  TestLocal local = TestLocal({.mode = "local",
                               .client = "ghost",
                               .data_dir = dir_.path() / "data",
                               .csv_path = dir_.path() / "data" / "acme" / "cases.csv",
                               .output_dir = dir_.path() / "out",
                               .models = std::vector<std::string>{custom("m")},
                               .dialect_mode = "on"});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_EQ(local.run(), 1);
  EXPECT_THAT(capture.messages("veltrix_tester", Level::kError),
              ElementsAre("Failed to configure model m dialect=True: Unknown client: 'ghost'. "
                          "Register a 'veltrix_tester.networks' entry point, or declare it in a "
                          "'veltrix_tester.networks.toml' manifest at --veltrix-services-root."));
  EXPECT_THAT(seen(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
  // The variable set by the "on" scope is unset again after the skipped iteration.
  EXPECT_EQ(env::get(kDialectVariable), std::nullopt);
}

// An error of a suite run ends the benchmark; the dialect setting is restored on the way out.
TEST_F(LocalBenchmarkTest, AFailingSuiteRunEndsTheBenchmarkWithTheDialectRestored) {
  // Both dialect settings are given values that the "on" scope will change, so their restoration
  // can be checked.
  env::ScopedOverride variable(kDialectVariable, "0");
  halvorn::configure({.prompt_dialect_enabled = false});
  // Without the cases file, the first suite run throws FileNotFoundError, which leaves run() and
  // ends the loop after the first banner.
  fs::remove(dir_.path() / "data" / "acme" / "cases.csv");
  TestLocal local = make({custom("first"), custom("second")}, "on");
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_THROW(local.run(), FileNotFoundError);
  EXPECT_THAT(banners(capture),
              ElementsAre("=== Benchmark: model=first provider=custom dialect=True ==="));
  EXPECT_EQ(env::get(kDialectVariable), "0");
  EXPECT_EQ(halvorn::get_config()->prompt_dialect_enabled(), false);
  EXPECT_FALSE(agent_bootstrap::benchmark_provider_scope_open());
  EXPECT_THAT(seen(), IsEmpty());
}

}  // namespace
}  // namespace veltrix_tester::conductor
