// The real veltrix-tester program facing hostile surroundings: a .env file planted in a parent
// folder, TLS verification switched off, a low limit of open files, reply bytes that are not
// UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "fakes/fake_agent_service.h"
#include "support/child_process.h"
#include "support/plugins.h"
#include "support/program_fixture.h"
#include "support/program_output.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/visible_text.h"

namespace veltrix_tester::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The WARNING messages of logger "veltrix_tester" that start with `prefix`.
std::vector<std::string> warnings_starting(const std::string& standard_error,
                                           const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& message : log_messages(standard_error, "WARNING")) {
    if (message.rfind(prefix, 0) == 0) out.push_back(message);
  }
  return out;
}

using SafetyProgramTest = ProgramFixture;

TEST_F(SafetyProgramTest, APlantedEnvFileCannotChooseWherePluginCodeComesFrom) {
  // A parent folder holds a .env naming the folder of a key-vault plug-in whose get_secret
  // throws: if its code ran, start-up would end with "vault unavailable".
  const fs::path nested = work() / "project";
  fs::create_directories(nested);
  dir_.write("work/.env", "VELTRIX_TESTER_PATH=" + plugin_folder().string() +
                              "\nVELTRIX_TESTER_ENTRY_POINTS=" + plugin_folder().string() + "\n");
  const Environment vault = {{"VELTRIX_TESTER_SKIP_KEYVAULT", std::nullopt},
                             {"VELTRIX_TEST_VAULT_AZURE_OPENAI_KEY", "<raise>"},
                             {"AZURE_OPENAI_KEY", "k"},
                             {"AZURE_OPENAI_ENDPOINT", "http://e"}};

  const ChildResult planted = run({"--help"}, vault, nested);
  EXPECT_EQ(planted.exit_status, 0) << planted.standard_error;
  EXPECT_THAT(planted.standard_error, Not(HasSubstr("vault unavailable")));
  const std::string tail =
      " is ignored: it can only come from the environment the program was started with";
  const std::string file = (work() / ".env").string();
  EXPECT_THAT(log_messages(planted.standard_error, "WARNING", "veltrix_tester.dotenv"),
              ElementsAre("VELTRIX_TESTER_PATH on line 1 of " + file + tail,
                          "VELTRIX_TESTER_ENTRY_POINTS on line 2 of " + file + tail));
  EXPECT_EQ(log_messages(planted.standard_error, "INFO").size(), 1u);  // no key vault found

  // The same folder in the environment the program starts with is honoured.
  Environment started_with = vault;
  started_with["VELTRIX_TESTER_PATH"] = plugin_folder().string();
  const ChildResult honoured = run({"--help"}, started_with, nested);
  EXPECT_EQ(honoured.exit_status, 1);
  EXPECT_EQ(lines_of(honoured.standard_error).back(), "veltrix-tester: error: vault unavailable");
}

TEST_F(SafetyProgramTest, TurningTlsVerificationOffIsWarnedOnceWithItsSource) {
  fs::create_directories(work() / "data");
  const std::string env_file = (work() / ".env").string();
  const std::string flag = "--skip-tls-verify";
  struct Case {
    bool flag;
    std::optional<std::string> variable;  // in the environment
    std::string env_text;                 // the .env file's content
    std::string source;                   // empty: no warning
  };
  const Case cases[] = {
      {false, std::nullopt, "", ""},
      {false, "no", "SKIP_TLS_VERIFY=yes\n", ""},  // the environment wins over the file
      {true, std::nullopt, "", flag},
      {false, "TRUE", "", "SKIP_TLS_VERIFY in the environment"},
      {false, std::nullopt, "SKIP_TLS_VERIFY=1\n", "SKIP_TLS_VERIFY in " + env_file},
      {true, "yes", "", flag + " and SKIP_TLS_VERIFY in the environment"},
  };
  for (const Case& c : cases) {
    dir_.write("work/.env", c.env_text);
    std::vector<std::string> args = {"--data-dir", "data"};
    if (c.flag) args.push_back(flag);
    const ChildResult result = run(args, {{"SKIP_TLS_VERIFY", c.variable}});
    std::vector<std::string> expected;
    if (!c.source.empty()) {
      expected.push_back(
          "TLS certificate verification is OFF for the agent service (turned off "
          "by " +
          c.source + "): any server can pose as the service and read or change every turn");
    }
    EXPECT_EQ(warnings_starting(result.standard_error, "TLS"), expected) << c.source;
  }
}

// The soft limit of open files is raised to the hard one at start; when --workers still cannot
// fit, a WARNING says so.
TEST_F(SafetyProgramTest, TooManyWorkersForTheOpenFilesLimitAreWarnedAbout) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  fs::create_directories(work() / "data");
  struct Case {
    std::uint64_t soft;
    std::uint64_t hard;
    int workers;
    std::optional<std::uint64_t> warned_limit;
  };
  const Case cases[] = {
      {64, 64, 4, std::nullopt},  // 32 + 4 * 8 files fit exactly
      {64, 64, 5, 64},
      {64, 64, 400, 64},
      {64, 4096, 400, std::nullopt},  // raised to the hard limit, where 3,232 files fit
      {64, 4096, 600, 4096},
  };
  for (const Case& c : cases) {
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < c.hard) continue;
    const ChildResult result =
        run_child({.program = VELTRIX_TESTER_BINARY,
                   .args = {"--data-dir", "data", "--workers", std::to_string(c.workers)},
                   .working_dir = work(),
                   .environment = {{"VELTRIX_TESTER_SKIP_KEYVAULT", "1"}},
                   .timeout_seconds = 60,
                   .open_files_limit = std::pair{c.soft, c.hard}});
    std::vector<std::string> expected;
    if (c.warned_limit) {
      const std::uint64_t needed = 32 + 8 * static_cast<std::uint64_t>(c.workers);
      expected.push_back(
          "--workers " + std::to_string(c.workers) + " may need about " + std::to_string(needed) +
          " open files at once, but this process may open only " + std::to_string(*c.warned_limit) +
          ": turns could then fail to connect as if the service refused them. "
          "Use fewer workers or raise the limit (ulimit -n)");
    }
    EXPECT_EQ(warnings_starting(result.standard_error, "--workers"), expected)
        << c.soft << "/" << c.hard << " workers " << c.workers << "\n"
        << result.standard_error;
  }
}

// Reply bytes that are not UTF-8 reach the results CSV, the KPI report and the console only as
// U+FFFD: every file stays valid UTF-8.
TEST_F(SafetyProgramTest, InvalidUtf8FromAReplyBecomesReplacementCharacters) {
  FakeAgentService service;
  service.reply_raw(200, "{\"message\": \"caf\xe9 \xff\"}", "application/json");
  dir_.write("work/data/acme/cases.csv",
             "ID;Interaction;User_message;Expected_message;Tester AI;DATA_TEMPLATE;API_URL\n"
             "T1;1;hello;hello;FALSE;\"{\"\"message\"\": \"\"\"\"}\";" +
                 service.url() + "\n");
  const ChildResult result = run({"--data-dir", "data", "--output-dir", "out"});
  EXPECT_EQ(result.exit_status, 1) << result.standard_error;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(work() / "out")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string content = TempDir::read(entry.path());
    EXPECT_EQ(text::valid_utf8(content), content) << entry.path();
    if (entry.path().extension() == ".csv") {
      EXPECT_THAT(content, HasSubstr("\xef\xbf\xbd")) << content;  // the error text keeps a mark
    }
  }
  EXPECT_GE(files, 3u);
  EXPECT_EQ(text::valid_utf8(result.standard_output), result.standard_output);
}

}  // namespace
}  // namespace veltrix_tester::testing
