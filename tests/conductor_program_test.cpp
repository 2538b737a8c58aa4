// The real veltrix-tester program, run as a child process with a controlled environment and
// working folder: start-up, the command line, whole service runs against the fake agent service
// (and the judges against the fake chat service), output names, exit statuses, and that no
// secret reaches any output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>

#include "fakes/example_guardrail_judge.h"
#include "fakes/fake_agent_service.h"
#include "fakes/fake_chat_service.h"
#include "support/child_process.h"
#include "support/plugins.h"
#include "support/program_fixture.h"
#include "support/program_output.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/csv.h"
#include "veltrix_tester/core/json.h"

namespace veltrix_tester::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Start of the last standard-error line when the Azure settings are absent; each case appends the
// names of the missing variables, joined by ", ", e.g. "AZURE_OPENAI_KEY, AZURE_OPENAI_ENDPOINT"
// when neither is set.
constexpr const char* kAzureRequired =
    "veltrix-tester: error: Azure OpenAI é obrigatório. Defina no ambiente/.env (ou instale "
    "'veltrix-tester[keyvault]' para buscar do Azure Key Vault) os secrets: ";
// Start of the single INFO line written at start-up when the skip variable does not switch the
// key-vault check off and no vault plug-in is found; the tests check its start and its end
// separately.
constexpr const char* kKeyvaultMissing =
    "veltrix-keyvault não instalado; usando AZURE_OPENAI_* de .env/ambiente. Para auto-fetch do "
    "Azure Key Vault instale: ";

// A service test case of group T1 per message, each expecting its echo by exact comparison,
// except the ones in `failing`.
std::string service_csv(const std::string& url, const std::vector<std::string>& messages,
                        const std::set<std::string>& failing = {}) {
  // Semicolon-separated header, with the same seven columns that every row below fills in this
  // order.
  std::string csv =
      "ID;Interaction;User_message;Expected_message;Tester AI;DATA_TEMPLATE;API_URL\n";
  // Interactions are numbered from 1 within the one group, so messages {"a", "b"} become
  // interactions 1 and 2 of T1.
  int n = 0;
  for (const std::string& message : messages) {
    ++n;
    // For messages {"a", "b"} and failing {"b"} this gives "T1;1;a;a;FALSE;...;url" and
    // "T1;2;b;not b;FALSE;...;url". The echoing service then answers "b" where "not b" is
    // expected. The template's doubled quotes are the CSV escape for quotes inside a quoted cell,
    // and its from id "u1" is what from_ids() reports when no session prefix is added.
    csv += "T1;" + std::to_string(n) + ";" + message + ";" +
           (failing.count(message) ? "not " + message : message) +
           R"(;FALSE;"{""message"": """", ""from"": {""id"": ""u1""}}";)" + url + "\n";
  }
  return csv;
}

// Every test starts a fresh fake agent service, whose URL goes into the CSV files the test writes.
// The program is run with run() from the fixture, in the working folder work().
class ProgramTest : public ProgramFixture {
 protected:
  // The service echoes each user message back in message style, so rows built by service_csv pass
  // unless the message is listed as failing.
  ProgramTest() { service_.echo_in_style(ReplyStyle::kMessage); }

  FakeAgentService service_;
};

// ---------------------------------------------------------------------------------------------
// Help, the parser's errors and the signature configuration

TEST_F(ProgramTest, HelpExitsZero) {
  // --help exits before any run, so no data folder is needed.
  const auto result = run({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_THAT(result.standard_output, StartsWith("usage: veltrix-tester [-h]"));
  EXPECT_THAT(result.standard_output,
              HasSubstr("Veltrix Tester — Automated test runner for Halvorn agents"));
  // The assertion on standard error requires that the help run writes no log line at all.
  EXPECT_EQ(result.standard_error, "");
}

// Each case pairs a command line with the start of the expected last error line. Parser errors
// must exit 2, print nothing on standard output, and put a usage line first and the error last on
// standard error.
TEST_F(ProgramTest, CommandLineErrorsExitTwoWithAUsageLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--data-dir", "d", "--mode", "bogus"}, "argument --mode: invalid choice: 'bogus'"},
      {{"--data-dir", "d", "--workers", "0"}, "argument --workers: --workers must be >= 1, got 0"},
      {{"--data-dir", "d", "--workers", "two"}, "argument --workers: invalid"},
      {{"--mode", "service"}, "the following arguments are required: --data-dir"},
      {{"--data-dir", "d", "--hmac-signature", "NOCOLON"}, "argument --hmac-signature: "},
  };
  for (const auto& [args, message] : cases) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_status, 2) << message;
    EXPECT_EQ(result.standard_output, "");
    const auto lines = lines_of(result.standard_error);
    // At least two lines are required so that front() and back() are different lines: the usage
    // line and the error line.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines.front(), StartsWith("usage: veltrix-tester "));
    EXPECT_THAT(lines.back(), StartsWith("veltrix-tester: error: " + message));
  }
  // A well-formed command line whose run fails exits 1, not 2, which separates run failures from
  // parser errors.
  EXPECT_EQ(run({"--data-dir", "d", "--workers", "1", "--client", "x", "--csv", ""}).exit_status,
            1);  // valid: the run itself fails (client x has no CSV)
}

// The three ways the secret cannot be had: the variable is unset (std::nullopt), the variable is
// empty, or the signature names no variable after the colon.
TEST_F(ProgramTest, AnUnsetSignatureSecretVariableStopsBeforeAnyRun) {
  // A client folder exists, so without the signature check a run would start; the check must stop
  // the program first.
  fs::create_directories(work() / "data" / "acme");
  const std::vector<std::pair<std::string, Environment>> cases = {
      {"X-Test-Signature:TEST_SIG_VAR", {{"TEST_SIG_VAR", std::nullopt}}},
      {"X-Test-Signature:TEST_SIG_VAR", {{"TEST_SIG_VAR", ""}}},
      {"X-Test-Signature:", {}},
  };
  for (const auto& [signature, environment] : cases) {
    const auto result = run({"--data-dir", "data", "--hmac-signature", signature}, environment);
    EXPECT_EQ(result.exit_status, 1) << signature;
    // For "X-Test-Signature:" the name is empty, so the expected message reads "HMAC secret env
    // var '' is not set".
    const std::string variable = signature.substr(signature.find(':') + 1);
    EXPECT_THAT(log_messages(result.standard_error, "ERROR"),
                ElementsAre("HMAC secret env var '" + variable + "' is not set"));
    // Exactly one line: no usage line, no INFO line and no other log line comes before the error.
    EXPECT_EQ(lines_of(result.standard_error).size(), 1u) << result.standard_error;
    // No results folder shows that the check ran before any client run.
    EXPECT_FALSE(fs::exists(work() / "results"));
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up: the key-vault check, the skip variable, .env

TEST_F(ProgramTest, StartUpRequiresTheAzureSettingsUnlessSkipped) {
  // One start-up environment per case, together with the missing variables the error line must
  // name.
  struct Case {
    Environment environment;
    std::string missing;  // empty: start-up succeeds
  };
  // Only the exact values "TRUE" and "Yes" skip the check here. "0", "on", "y" and " true" (with a
  // leading space) do not. A key of two blanks counts as missing. The names are listed key first,
  // then endpoint.
  const std::vector<Case> cases = {
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "0"}}, "AZURE_OPENAI_KEY, AZURE_OPENAI_ENDPOINT"},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "on"}}, "AZURE_OPENAI_KEY, AZURE_OPENAI_ENDPOINT"},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "y"}}, "AZURE_OPENAI_KEY, AZURE_OPENAI_ENDPOINT"},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", " true"}}, "AZURE_OPENAI_KEY, AZURE_OPENAI_ENDPOINT"},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "false"}, {"AZURE_OPENAI_KEY", "k"}},
       "AZURE_OPENAI_ENDPOINT"},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "false"},
        {"AZURE_OPENAI_KEY", "  "},
        {"AZURE_OPENAI_ENDPOINT", "http://e"}},
       "AZURE_OPENAI_KEY"},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "false"},
        {"AZURE_OPENAI_KEY", "k"},
        {"AZURE_OPENAI_ENDPOINT", "http://e"}},
       ""},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "TRUE"}}, ""},
      {{{"VELTRIX_TESTER_SKIP_KEYVAULT", "Yes"}}, ""},
  };
  for (const Case& c : cases) {
    const auto result = run({"--help"}, c.environment);
    // Every case sets the skip variable to a value, so at() finds it and the optional holds a
    // value.
    const std::string skip = *c.environment.at("VELTRIX_TESTER_SKIP_KEYVAULT");
    // This mirrors the two values that skip the check in the table above, so the expectations
    // follow from the skip value alone.
    const bool skipped = skip == "TRUE" || skip == "Yes";
    const auto info = log_messages(result.standard_error, "INFO");
    if (skipped) {
      EXPECT_TRUE(info.empty()) << skip;
    } else {
      // When the check is not skipped, exactly one INFO line names the missing vault plug-in,
      // whether or not start-up succeeds.
      ASSERT_EQ(info.size(), 1u) << skip;
      EXPECT_THAT(info[0], StartsWith(kKeyvaultMissing));
      EXPECT_THAT(info[0], ::testing::EndsWith("'veltrix-tester[keyvault]'"));
    }
    if (c.missing.empty()) {
      EXPECT_EQ(result.exit_status, 0) << skip << result.standard_error;
      EXPECT_THAT(result.standard_output, StartsWith("usage: "));
    } else {
      // Missing settings exit 1 before the help text is printed, so standard output stays empty.
      EXPECT_EQ(result.exit_status, 1) << skip;
      EXPECT_EQ(result.standard_output, "");
      EXPECT_EQ(lines_of(result.standard_error).back(), kAzureRequired + c.missing) << skip;
    }
  }
}

// The program is started with nested as its working folder, so the .env search begins in work/a/b
// and goes up through work/a.
TEST_F(ProgramTest, TheNearestEnvFileIsLoadedWithoutOverridingTheEnvironment) {
  const fs::path nested = work() / "a" / "b";
  fs::create_directories(nested);
  // The skip variable is removed so that only the .env files and the variables given here decide
  // start-up.
  const Environment no_skip = {{"VELTRIX_TESTER_SKIP_KEYVAULT", std::nullopt}};

  // Only the parent has a .env: it is found by the upward search.
  dir_.write("work/a/.env", "export VELTRIX_TESTER_SKIP_KEYVAULT=yes\n");
  // The parent file's "export" prefix is accepted, and "yes" there switches the check off, since
  // the run succeeds.
  EXPECT_EQ(run({"--help"}, no_skip, nested).exit_status, 0);

  // Both have one: only the nearest is loaded.
  dir_.write("work/a/.env", "AZURE_OPENAI_KEY=parent-key\nAZURE_OPENAI_ENDPOINT=http://parent\n");
  dir_.write("work/a/b/.env", "# the key only\nAZURE_OPENAI_KEY='nearest key'\n");
  auto result = run({"--help"}, no_skip, nested);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(lines_of(result.standard_error).back(),
            std::string(kAzureRequired) + "AZURE_OPENAI_ENDPOINT");

  // A variable already in the environment wins over the file, even when blank.
  dir_.write("work/a/b/.env", "AZURE_OPENAI_KEY=k\nAZURE_OPENAI_ENDPOINT=\"${BASE}/azure\"\n");
  Environment blank_endpoint = no_skip;
  blank_endpoint["AZURE_OPENAI_ENDPOINT"] = " ";
  result = run({"--help"}, blank_endpoint, nested);
  EXPECT_EQ(lines_of(result.standard_error).back(),
            std::string(kAzureRequired) + "AZURE_OPENAI_ENDPOINT");
  // Without AZURE_OPENAI_ENDPOINT in the environment, the file's value is used and start-up
  // passes.
  Environment with_base = no_skip;
  with_base["BASE"] = "http://x";
  EXPECT_EQ(run({"--help"}, with_base, nested).exit_status, 0);
}

TEST_F(ProgramTest, TheKeyVaultPluginFillsTheSettingsTrimmed) {
  const Environment base = {{"VELTRIX_TESTER_SKIP_KEYVAULT", std::nullopt},
                            {"VELTRIX_TESTER_PATH", plugin_folder().string()}};
  // std::map::merge moves only keys that base lacks; the extras here never repeat base's two keys.
  auto with = [&](Environment extra) {
    Environment environment = base;
    environment.merge(extra);
    return environment;
  };

  // Both from the vault: no INFO line, start-up succeeds.
  auto result = run({"--help"}, with({{"VELTRIX_TEST_VAULT_AZURE_OPENAI_KEY", " k "},
                                      {"VELTRIX_TEST_VAULT_AZURE_OPENAI_ENDPOINT", "http://v"}}));
  // " k " is trimmed to a usable key. Because a plug-in is found, the INFO line does not appear
  // and standard error stays empty.
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");

  // The vault has no value (none, or blank): the environment decides.
  result = run({"--help"}, with({{"VELTRIX_TEST_VAULT_AZURE_OPENAI_KEY", "<none>"},
                                 {"VELTRIX_TEST_VAULT_AZURE_OPENAI_ENDPOINT", "   "},
                                 {"AZURE_OPENAI_KEY", "env-key"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(lines_of(result.standard_error).back(),
            std::string(kAzureRequired) + "AZURE_OPENAI_ENDPOINT");

  // An error of the vault ends the start-up.
  result = run({"--help"}, with({{"VELTRIX_TEST_VAULT_AZURE_OPENAI_KEY", "<raise>"},
                                 {"AZURE_OPENAI_KEY", "k"},
                                 {"AZURE_OPENAI_ENDPOINT", "http://e"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "veltrix-tester: error: vault unavailable\n");
}

TEST_F(ProgramTest, TheVaultEndpointWinsOverEnvAndReachesTheJudges) {
  // The fake chat service accepts only the vault's key, so a judge request that reaches it shows
  // the vault key was used.
  FakeChatService chat({.api_key = "vault-key"});
  // The .env points at port 9 with the wrong key; only the vault values can lead to the fake.
  dir_.write("work/.env", "AZURE_OPENAI_ENDPOINT=http://127.0.0.1:9\nAZURE_OPENAI_KEY=wrong\n");
  std::string csv = service_csv(service_.url(), {"hello"});
  // Setting the Tester AI cell to TRUE sends the row to the LLM judges instead of exact
  // comparison.
  csv = std::regex_replace(csv, std::regex(";FALSE;"), ";TRUE;");  // judged by the LLM judges
  dir_.write("work/data/acme/cases.csv", csv);
  const auto result =
      run({"--data-dir", "data", "--no-charts"},
          {{"VELTRIX_TESTER_SKIP_KEYVAULT", std::nullopt},
           {"VELTRIX_TESTER_PATH", plugin_folder().string()},
           {"VELTRIX_TEST_VAULT_AZURE_OPENAI_KEY", "vault-key"},
           {"VELTRIX_TEST_VAULT_AZURE_OPENAI_ENDPOINT", "  " + chat.azure_endpoint() + "  "}});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  // Exactly one chat request for the single judged row.
  EXPECT_EQ(chat.request_count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Whole runs

TEST_F(ProgramTest, OnlyDataDirRunsEveryClientInServiceModeIntoResults) {
  // The CSV is named Desempenho_<client>.csv, one of the names the program looks for in a client
  // folder.
  dir_.write("work/data/acme/Desempenho_acme.csv", service_csv(service_.url(), {"a", "b"}));
  const auto result = run({"--data-dir", "data"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;

  // Three outputs: the charts folder, the KPI report and the results CSV, compared below in sorted
  // name order.
  const auto names = names_in(work() / "results");
  ASSERT_EQ(names.size(), 3u);
  // The stem is client, mode, "default" when no --models is given, then a time stamp of eight
  // digits, an underscore and six digits.
  const std::regex kStem(R"(acme_service_default_(\d{8}_\d{6}))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(names[0], match, kStem)) << names[0];
  // match[0] is the whole matched stem, time stamp included, so all three names must carry the
  // same stamp.
  const std::string stem = match[0];
  EXPECT_THAT(names, ElementsAre("charts_" + stem, "detailed_kpi_report_" + stem + ".json",
                                 "results_" + stem + ".csv"));
  EXPECT_TRUE(fs::exists(work() / "results" / ("charts_" + stem) / "index.html"));

  // The INFO lines come in this order: banner, loading, row count, KPI pass rate, charts path.
  EXPECT_THAT(log_messages(result.standard_error, "INFO"),
              ElementsAre("=== Running tests: client=acme mode=service ===",
                          "Loading test cases from data/acme/Desempenho_acme.csv", "Loaded 2 rows",
                          "KPI report: pass_rate=100.0%", StartsWith("Charts: ")));
  // Progress lines for each interaction go to standard output, not to the log.
  EXPECT_THAT(result.standard_output, HasSubstr("[T1] Interaction 2 (iter 1) [PASS]"));

  // Defaults: no client id, no signature, no session prefix, no dialect flag.
  const auto requests = service_.requests();
  // Two rows give two requests, each with an empty query string.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "");
  // Without a session prefix, the template's from id "u1" is sent unchanged.
  EXPECT_EQ(service_.from_ids(), (std::vector<std::string>{"u1", "u1"}));
  // Without --dialect and --models, the payload has neither key.
  EXPECT_FALSE(requests[0].payload().contains("prompt_dialect_enabled"));
  EXPECT_FALSE(requests[0].payload().contains("model_override"));
}

TEST_F(ProgramTest, AFailedInteractionGivesExitOneWithAllOutputsWritten) {
  // Row "b" expects "not b", so one of the three interactions fails.
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a", "b", "c"}, {"b"}));
  const auto result = run({"--data-dir", "data", "--output-dir", "out", "--workers", "2"});
  // One failed interaction out of three gives pass_rate 66.7% and exit 1, yet all three outputs
  // are still written to --output-dir.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(names_in(work() / "out").size(), 3u);
  EXPECT_THAT(log_messages(result.standard_error, "INFO"),
              ::testing::Contains("KPI report: pass_rate=66.7%"));
}

TEST_F(ProgramTest, ClientAllRunsTheClientsInDirectoryOrder) {
  // The clients are written out of order, so the banner check depends on the folder order, not on
  // the order of creation.
  for (const std::string client : {"c3", "a1", "b2"}) {
    dir_.write("work/data/" + client + "/cases.csv", service_csv(service_.url(), {client}));
  }
  std::vector<std::string> expected;
  // The expected order is read from the same folder with directory_iterator, so the test holds
  // whatever order the file system gives.
  for (const auto& entry : fs::directory_iterator(work() / "data")) {
    expected.push_back("=== Running tests: client=" + entry.path().filename().string() +
                       " mode=service ===");
  }
  // The trailing slash in "data/" is accepted, and "all" runs every client folder.
  const auto result = run({"--data-dir", "data/", "--client", "all", "--no-charts"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  std::vector<std::string> banners;
  for (const auto& line : log_messages(result.standard_error, "INFO")) {
    // rfind(prefix, 0) == 0 keeps only the lines that start with the banner text.
    if (line.rfind("=== Running", 0) == 0) banners.push_back(line);
  }
  EXPECT_EQ(banners, expected);
}

TEST_F(ProgramTest, AnUnknownClientEndsWithThePortugueseNotFoundMessage) {
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a"}));
  // "./data" appears as "data" in the error line below, so the path is normalised before it is
  // printed.
  const auto result = run({"--data-dir", "./data", "--client", "ghost"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(lines_of(result.standard_error).back(),
            "veltrix-tester: error: CSV não encontrado para o cliente 'ghost'. Procurando em "
            "data/ghost (Desempenho_ghost.csv ou Desempenho_agentes_local.csv, ou um único .csv na "
            "pasta). Clientes disponíveis: ['acme']. Use --csv para indicar o arquivo.");
  // The client lookup fails before any request is sent.
  EXPECT_EQ(service_.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Data folders, and test files that cannot be what they seem

// A data folder that is missing, a file or a client folder ends the program before anything is
// sent; one without any client folder says so and keeps exit status 0.
TEST_F(ProgramTest, TheDataFolderIsCheckedBeforeAnythingRuns) {
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a"}));
  // A plain file, a client folder with no CSV, and an empty folder give the non-folder and
  // nothing-tested cases.
  dir_.write("work/notes.txt", "not a folder\n");
  dir_.write("work/plain/acme/notes.txt", "a client folder without a CSV\n");
  fs::create_directories(work() / "empty");
  // Each case gives a --data-dir value, its exit status, the last error line, and the single
  // expected WARNING.
  struct Case {
    std::string data_dir;
    int exit_status;
    std::string error;    // the last line of standard error, or empty
    std::string warning;  // the one WARNING, or empty
  };
  // Builds the nothing-tested warning, which names the folder twice, e.g.
  // "empty/<client>/Desempenho_<client>.csv".
  const auto nothing_tested = [](const std::string& folder) {
    return "No client folder in " + folder +
           " holds a test CSV, so nothing was tested. Give each client a sub-folder with its test "
           "CSV (" +
           folder +
           "/<client>/Desempenho_<client>.csv), or point --data-dir at the folder that holds the "
           "client folders.";
  };
  // "./nowhere/" is reported as "nowhere". data/acme holds a CSV itself but has no sub-folder.
  // "empty" and "plain" exit 0 with a warning.
  const std::vector<Case> cases = {
      {"nowhere", 1, "veltrix-tester: error: --data-dir nowhere: no such folder", ""},
      {"./nowhere/", 1, "veltrix-tester: error: --data-dir nowhere: no such folder", ""},
      {"notes.txt", 1, "veltrix-tester: error: --data-dir notes.txt: not a folder", ""},
      {"data/acme/", 1,
       "veltrix-tester: error: --data-dir data/acme holds test CSV files itself but no client "
       "folder: give the folder that holds one sub-folder per client (here --data-dir data), or "
       "one file with --csv FILE --client NAME",
       ""},
      {"empty", 0, "", nothing_tested("empty")},
      {"plain", 0, "", nothing_tested("plain")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir);
    // --no-charts keeps the successful cases from writing a charts folder; each case must still
    // leave no results folder.
    const auto result = run({"--data-dir", c.data_dir, "--no-charts"});
    EXPECT_EQ(result.exit_status, c.exit_status) << result.standard_error;
    if (!c.error.empty()) {
      EXPECT_EQ(lines_of(result.standard_error).back(), c.error);
    }
    const auto warnings = log_messages(result.standard_error, "WARNING");
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(warnings, ElementsAre(c.warning));
    }
    // In every case, including the two that exit 0, nothing reaches the service and no results
    // folder is made.
    EXPECT_EQ(service_.request_count(), 0u);
    EXPECT_FALSE(fs::exists(work() / "results"));
  }
}

// Running from inside the data folder: the output folder there is never taken for a client.
TEST_F(ProgramTest, TheOutputFolderInsideTheDataFolderIsNoClient) {
  // The program runs with data as its working folder, so its default and given output folders are
  // created inside the data folder.
  const fs::path data = work() / "data";
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a"}));
  const std::vector<std::vector<std::string>> cases = {
      {"--data-dir", "."},
      {"--data-dir", "./", "--output-dir", "./out/"},
      {"--data-dir", data.string(), "--output-dir", "out3"},
  };
  // Each argument set is run twice. The second round finds the output folder the first round made
  // (results, out or out3) next to acme, and must still run only acme.
  for (const auto& args : cases) {
    // The trace names the last argument of the case, which tells the three argument sets apart.
    SCOPED_TRACE(args.back());
    std::vector<std::string> all = args;
    all.push_back("--no-charts");
    for (int round = 0; round < 2; ++round) {
      // An empty environment map adds nothing to the fixture's environment; data becomes the
      // working folder.
      const auto result = run(all, {}, data);
      EXPECT_EQ(result.exit_status, 0) << result.standard_error;
      std::vector<std::string> banners;
      for (const auto& line : log_messages(result.standard_error, "INFO")) {
        if (line.rfind("=== Running", 0) == 0) banners.push_back(line);
      }
      EXPECT_THAT(banners, ElementsAre("=== Running tests: client=acme mode=service ==="));
    }
  }
}

// One warning per file names every header column the test-case CSV does not define, with the
// nearest defined name when there is one.
TEST_F(ProgramTest, UnknownColumnsAreNamedWithTheNearestColumn) {
  // The first header has one misspelling, two columns with no near name, a case difference
  // (tool_calls versus Tool_calls) and a missing space (TesterAI). The second has empty trailing
  // header columns, which must give no warning.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ID;Interaction;User_message;Expected_mesage;Tester AI;DATA_TEMPLATE;API_URL;Notes;"
       "tool_calls;TesterAI;Agent",
       "data/acme/cases.csv: the header has columns that a test-case CSV does not define, and "
       "their cells are ignored: 'Expected_mesage' (did you mean 'Expected_message'?), 'Notes', "
       "'tool_calls' (did you mean 'Tool_calls'?), 'TesterAI' (did you mean 'Tester AI'?), "
       "'Agent'. Column names are case-sensitive; see the README for the columns."},
      {"ID;Interaction;User_message;Expected_message;Tester AI;DATA_TEMPLATE;API_URL;;", ""},
  };
  for (const auto& [header, warning] : cases) {
    SCOPED_TRACE(header);
    // The data row has only the seven known cells even when the header is longer; the run must
    // still pass.
    dir_.write(
        "work/data/acme/cases.csv",
        header + "\nT1;1;a;a;FALSE;\"{\"\"message\"\": \"\"\"\"}\";" + service_.url() + "\n");
    const auto result = run({"--data-dir", "data", "--no-charts"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    // Only the WARNING lines of logger veltrix_tester.utils are compared, so warnings from other
    // loggers cannot match.
    const auto warnings = log_messages(result.standard_error, "WARNING", "veltrix_tester.utils");
    if (warning.empty()) {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(warnings, ElementsAre(warning));
    }
  }
}

// Headers that do not read as a map are not sent, and the warning names the group and where the
// setting came from, never the value.
TEST_F(ProgramTest, UnreadableHeadersAreNamedWithoutTheirValue) {
  // The secret is embedded in every header value, so any echo of a value would show up in the
  // output checks below.
  const std::string secret = "s3cret-7f1e";
  const std::string tpl = R"("{""message"": """"}")";
  std::string csv =
      "ID;Interaction;User_message;Expected_message;Tester AI;DATA_TEMPLATE;API_URL;"
      "Headers\n";
  // COLON is a header line, OPEN is unterminated JSON, LIST is a list, GOOD is a literal map, and
  // FROM_ENV has an empty cell, so the variable's plain "Bearer ..." value is used.
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"COLON", "Authorization: Bearer " + secret},
      {"OPEN", R"("{""Authorization"": ""Bearer )" + secret + R"(""")"},
      {"LIST", "['" + secret + "']"},
      {"GOOD", "{'X-Key': '" + secret + "'}"},
      {"FROM_ENV", ""},
  };
  for (const auto& [id, headers] : groups) {
    // One row per group; each group has a single interaction whose expected text equals its
    // message.
    csv += id + ";1;m;m;FALSE;" + tpl + ";" + service_.url() + ";" + headers + "\n";
  }
  dir_.write("work/data/acme/cases.csv", csv);
  const auto result =
      run({"--data-dir", "data", "--no-charts"}, {{"VELTRIX_TESTER_HEADERS", "Bearer " + secret}});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string tail =
      " does not read as a map (a JSON object or a literal map such as {'Authorization': "
      "'Bearer ...'}), so its requests go without these headers";
  // One warning per unreadable group, in row order. It names the column or the variable the value
  // came from; GOOD gives none.
  EXPECT_THAT(log_messages(result.standard_error, "WARNING", "veltrix_tester.utils"),
              ElementsAre("Test group 'COLON': the column Headers" + tail,
                          "Test group 'OPEN': the column Headers" + tail,
                          "Test group 'LIST': the column Headers" + tail,
                          "Test group 'FROM_ENV': the variable VELTRIX_TESTER_HEADERS" + tail));
  EXPECT_THAT(result.standard_error, Not(HasSubstr(secret)));
  EXPECT_THAT(result.standard_output, Not(HasSubstr(secret)));
  const auto requests = service_.requests();
  // All five groups still send their request; only the headers are dropped.
  ASSERT_EQ(requests.size(), 5u);
  std::size_t with_key = 0;
  for (const auto& request : requests) {
    // No request carries Authorization, and only GOOD's request carries X-Key with the secret.
    EXPECT_FALSE(request.header("Authorization").has_value());
    if (request.header("X-Key") == secret) ++with_key;
  }
  EXPECT_EQ(with_key, 1u);
}

// A malformed test file stops the run with its line before any request is sent.
TEST_F(ProgramTest, MalformedTestFilesStopWithTheirLineBeforeAnythingIsSent) {
  // This header has no Expected_message column; the rows still parse up to the faulty line.
  const std::string header = "ID;Interaction;User_message;Tester AI;DATA_TEMPLATE;API_URL\n";
  const std::string tpl = R"("{""message"": """"}")";
  // A well-formed row placed before the faulty one, so the error must name a later line.
  const std::string good = "G;1;hi;FALSE;" + tpl + ";" + service_.url() + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {header + good + "G;2;\"Hi;Hello;FALSE;" + tpl + ";" + service_.url() + "\n",
       "malformed CSV on line 3: a closing quote is followed by other text (a quote inside a "
       "quoted cell is written as two quotes)"},
      {header + good + "G;2;\"two\nlines\" ;FALSE;" + tpl + ";" + service_.url() + "\n",
       "malformed CSV on line 4: a closing quote is followed by other text (a quote inside a "
       "quoted cell is written as two quotes)"},
      {header + good + good + "G;3;ol\xE1;FALSE;" + tpl + ";" + service_.url() + "\n",
       "line 4 is not valid UTF-8 (byte 0xE1); save the file as UTF-8"},
      {header + good + "G;2;\"open;FALSE\n", "unterminated quoted field starting on line 3"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(message);
    dir_.write("work/data/acme/cases.csv", content);
    const auto result = run({"--data-dir", "data"});
    // Each malformed file exits 1, sends nothing and writes no results folder, so the whole file
    // is checked before any request.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.standard_error).back(),
              "veltrix-tester: error: data/acme/cases.csv: " + message);
    EXPECT_EQ(service_.request_count(), 0u);
    EXPECT_FALSE(fs::exists(work() / "results"));
  }
}

// Mode auto: the local groups run on the client's network, loaded as a local run loads it; a
// network that cannot be loaded fails only the local groups, and the service groups still run.
TEST_F(ProgramTest, AutoModeRunsLocalGroupsOnTheClientsNetwork) {
  FakeChatService chat;
  // The chat fake answers each request with its last message's content, so the local network's
  // reply echoes the user message.
  chat.set_handler([](const RecordedRequest& request) {
    return ChatReply::text(request.json["messages"].back()["content"].get<std::string>());
  });
  // The manifest maps clients to network entries; 'broken' points at an entry whose loading fails
  // with the message expected in its case.
  const fs::path services = dir_.write("services/veltrix_tester.networks.toml",
                                       "[networks]\nacme = \"acme_pkg.some.module\"\n"
                                       "broken = \"acme_pkg.some.module:load_failing\"\n")
                                .parent_path();
  // A service row, marked by the Type column, that the echoing agent service passes.
  const std::string service_row =
      R"(S1;1;ping;ping;FALSE;service;"{""message"": """"}";)" + service_.url() + "\n";
  const std::string header =
      "ID;Interaction;User_message;Expected_message;Tester AI;Type;DATA_TEMPLATE;API_URL\n";
  // A local row has an empty template and URL, since it runs on the client's network.
  const std::string local_row = "L1;1;hello;hello;FALSE;local;;\n";
  struct Case {
    std::string client;
    std::string csv;
    int exit_status;
    // Each case lists the expected ERROR lines and the text expected in the local row's error
    // column.
    std::vector<std::string> errors;  // ERROR lines of the orchestrator
    std::string local_error;          // the local turn's recorded error
    std::size_t chat_requests;
  };
  // acme runs both groups and makes one chat request. broken fails only its local row, exits 1 and
  // makes no chat request. unknown has no local row, so no network is looked up.
  const std::vector<Case> cases = {
      {"acme", header + local_row + service_row, 0, {}, "", 1},
      {"broken",
       header + local_row + service_row,
       1,
       {"Failed to load agent network for broken: network refused"},
       "Failed to load agent network for broken: network refused",
       0},
      // No local group: nothing is loaded, so a client without a network runs.
      {"unknown", header + service_row, 0, {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    // Both fakes outlive the loop, so their recorded requests are cleared for each case.
    service_.clear_requests();
    chat.clear_requests();
    dir_.write("work/data/" + c.client + "/cases.csv", c.csv);
    const std::string out = "out-" + c.client;
    const auto result =
        run({"--data-dir", "data", "--client", c.client, "--mode", "auto", "--no-charts",
             "--output-dir", out, "--veltrix-services-root", services.string()},
            {{"VELTRIX_TESTER_PATH", plugin_folder().string()},
             {"AZURE_OPENAI_KEY", chat.api_key()},
             {"AZURE_OPENAI_ENDPOINT", chat.azure_endpoint()}});
    EXPECT_EQ(result.exit_status, c.exit_status) << result.standard_error;
    EXPECT_EQ(log_messages(result.standard_error, "ERROR"), c.errors);
    // The service group runs in every case, even when the local network fails to load.
    EXPECT_EQ(service_.request_count(), 1u);
    EXPECT_EQ(chat.request_count(), c.chat_requests);

    const auto names = names_in(work() / out);
    // With --no-charts there are two outputs, and in sorted order names[1] is the results CSV
    // ("detailed_…" sorts before "results_…").
    ASSERT_EQ(names.size(), 2u);
    std::vector<std::vector<std::string>> records;
    csv::for_each_record(work() / out / names[1], ',',
                         [&](const csv::Record& record) { records.push_back(record.strings()); });
    // Returns the index of a header name in the results CSV, or the row size if the name is
    // absent.
    const auto column = [&](const std::string& name) {
      return static_cast<std::size_t>(std::find(records[0].begin(), records[0].end(), name) -
                                      records[0].begin());
    };
    // The local row carries the expected error and fails only when there is one; the service row
    // always passes with an empty error.
    for (std::size_t row = 1; row < records.size(); ++row) {
      const bool local = records[row][column("test_id")] == "L1";
      EXPECT_EQ(records[row][column("error")], local ? c.local_error : "") << row;
      EXPECT_EQ(records[row][column("overall_pass")],
                local && !c.local_error.empty() ? "False" : "True")
          << row;
    }
  }
}

TEST_F(ProgramTest, AKpiFailureLeavesTheResultsAndTheExitCodeAlone) {
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a", "b"}, {"b"}));
  // A folder stands where the KPI report of any run in the next minute would go.
  const auto now = std::chrono::system_clock::now();
  // Folders with the KPI report's name are made for every second from two seconds ago to a minute
  // ahead, so the report cannot be written as a file whatever stamp the run takes.
  for (int second = -2; second < 60; ++second) {
    const std::time_t time =
        std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
    std::tm local{};
    // localtime_r matches the program's local-time stamp in the "%Y%m%d_%H%M%S" layout.
    localtime_r(&time, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    fs::create_directories(
        work() / "out" /
        (std::string("detailed_kpi_report_acme_service_default_") + stamp + ".json"));
  }
  const auto result = run({"--data-dir", "data", "--output-dir", "out"});
  // Exit 1 comes from failing row "b"; the KPI failure is reported only as a warning and does not
  // change the status.
  EXPECT_EQ(result.exit_status, 1);
  const auto warnings = log_messages(result.standard_error, "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("KPI generation failed: "));
  std::size_t results_files = 0;
  // Exactly one results CSV, and no charts folder when the KPI step has failed.
  for (const auto& name : names_in(work() / "out")) {
    if (name.rfind("results_acme_service_default_", 0) == 0) ++results_files;
    EXPECT_THAT(name, ::testing::Not(StartsWith("charts_")));
  }
  EXPECT_EQ(results_files, 1u);
}

TEST_F(ProgramTest, NoChartsWritesNoChartsAndLogsNoChartLine) {
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a"}));
  const auto result = run({"--data-dir", "data", "--no-charts"});
  EXPECT_EQ(result.exit_status, 0);
  for (const auto& name : names_in(work() / "results")) {
    EXPECT_THAT(name, ::testing::Not(StartsWith("charts_")));
  }
  // Only the KPI report and the results CSV remain once charts are off.
  EXPECT_EQ(names_in(work() / "results").size(), 2u);
  for (const auto& line : log_messages(result.standard_error, "INFO")) {
    EXPECT_THAT(line, ::testing::Not(StartsWith("Charts")));
  }
}

TEST_F(ProgramTest, TlsVerificationIsTurnedOffByTheFlagOrTheVariable) {
  // A second fake serving HTTPS; the runs below reach it only when TLS verification is off.
  FakeAgentService secure({.https = true});
  secure.echo_in_style(ReplyStyle::kMessage);
  dir_.write("work/data/acme/cases.csv", service_csv(secure.url(), {"a"}));
  const std::vector<std::string> args = {"--data-dir", "data", "--no-charts"};
  // Verification is on by default, and " yes" and "on" do not turn it off; these runs exit 1.
  EXPECT_EQ(run(args).exit_status, 1);
  EXPECT_EQ(run(args, {{"SKIP_TLS_VERIFY", " yes"}}).exit_status, 1);
  EXPECT_EQ(run(args, {{"SKIP_TLS_VERIFY", "on"}}).exit_status, 1);
  // The three failing runs made no request that reached the service.
  EXPECT_EQ(secure.request_count(), 0u);
  // "YES" turns verification off. The flag turns it off even when the variable says "no", giving
  // two requests in all.
  EXPECT_EQ(run(args, {{"SKIP_TLS_VERIFY", "YES"}}).exit_status, 0);
  auto with_flag = args;
  with_flag.push_back("--skip-tls-verify");
  EXPECT_EQ(run(with_flag, {{"SKIP_TLS_VERIFY", "no"}}).exit_status, 0);
  EXPECT_EQ(secure.request_count(), 2u);
}

TEST_F(ProgramTest, TheExampleSuitePassesInLocalAndServiceModeAgainstTheFakes) {
  // VELTRIX_TESTER_EXAMPLES_DIR is a compile-time path to the shipped example data and replies.
  const fs::path examples = VELTRIX_TESTER_EXAMPLES_DIR;
  // The agent fake replays the example's scripted replies instead of echoing.
  service_.reply_with(
      scripted_replies(json::parse(TempDir::read(examples / "agent_service_replies.json"))));
  FakeChatService chat({.api_key = "example-judge-key"});
  // The chat fake answers the example's judge requests with the handler from
  // example_guardrail_judge.h.
  chat.set_handler(example_service_chat_handler());
  // Mode both runs the acme suite twice, locally and on the service. The service URL comes from
  // VELTRIX_TESTER_API_URL, and judges reach the fake through the AZURE_OPENAI_* values.
  const auto result = run({"--data-dir", (examples / "data").string(), "--client", "acme", "--mode",
                           "both", "--veltrix-services-root", VELTRIX_TESTER_EXAMPLE_SERVICES_DIR,
                           "--output-dir", "out", "--workers", "2"},
                          {{"AZURE_OPENAI_KEY", "example-judge-key"},
                           {"AZURE_OPENAI_ENDPOINT", chat.azure_endpoint()},
                           {"AZURE_OPENAI_DEPLOYMENT", "example-deployment"},
                           {"VELTRIX_TESTER_API_URL", service_.url()},
                           {"VELTRIX_TESTER_SKIP_KEYVAULT", std::nullopt}});
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  // One summary per mode, so the pattern must appear exactly twice on standard output.
  const std::regex summary("SUMMARY: 6/6 passed, 0 failed");
  EXPECT_EQ(std::distance(std::sregex_iterator(result.standard_output.begin(),
                                               result.standard_output.end(), summary),
                          std::sregex_iterator()),
            2);
  for (const std::string mode : {"local", "service"}) {
    // Every layer was judged somewhere in the example, and every verdict passed.
    fs::path results_csv;
    // Finds the results CSV of this mode by its name prefix.
    for (const auto& name : names_in(work() / "out")) {
      if (name.rfind("results_acme_" + mode + "_", 0) == 0) results_csv = work() / "out" / name;
    }
    std::vector<std::vector<std::string>> records;
    csv::for_each_record(results_csv, ',',
                         [&](const csv::Record& record) { records.push_back(record.strings()); });
    // A header plus six rows, matching the 6/6 summary.
    ASSERT_EQ(records.size(), 7u) << mode;
    // An empty cell means the row was not judged on that layer. Each layer must be judged at least
    // once, and every judged cell must be "True".
    for (const std::string column : {"parameters_match", "tool_calls_match", "sender_match",
                                     "content_match", "guardrail_match", "groundedness_match"}) {
      const auto at = static_cast<std::size_t>(
          std::find(records[0].begin(), records[0].end(), column) - records[0].begin());
      ASSERT_LT(at, records[0].size()) << column;
      std::size_t judged = 0;
      for (std::size_t row = 1; row < records.size(); ++row) {
        if (records[row][at].empty()) continue;
        ++judged;
        EXPECT_EQ(records[row][at], "True") << mode << " " << column << " row " << row;
      }
      EXPECT_GT(judged, 0u) << mode << " " << column;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Secrets

TEST_F(ProgramTest, NoSecretAppearsInAnyOutput) {
  const std::string hmac_secret = "hmac-SECRET-5d1c9e";
  const std::string azure_key = "azure-SECRET-77aa31";
  const std::string model_key = "model-SECRET-3f2e80";
  // The chat fake accepts only azure_key, and the agent service requires an X-Signature header
  // made with hmac_secret.
  FakeChatService chat({.api_key = azure_key});
  service_.require_signature("X-Signature", hmac_secret);

  // "again" fails, and every row goes to the judges, so the judges' requests use the Azure key.
  std::string csv = service_csv(service_.url(), {"hello", "again"}, {"again"});
  csv = std::regex_replace(csv, std::regex(";FALSE;"), ";TRUE;");
  dir_.write("work/data/acme/cases.csv", csv);
  const Environment environment = {{"SIG_SECRET", hmac_secret},
                                   {"AZURE_OPENAI_KEY", azure_key},
                                   {"AZURE_OPENAI_ENDPOINT", chat.azure_endpoint()},
                                   {"VELTRIX_TESTER_SKIP_KEYVAULT", std::nullopt}};

  std::vector<ChildResult> results;
  // Mode both: local and service. The local pass sends no agent request, so the service sees only
  // the two rows.
  results.push_back(run({"--data-dir", "data", "--output-dir", "out", "--mode", "both",
                         "--hmac-signature", "X-Signature:SIG_SECRET"},
                        environment));
  EXPECT_EQ(results.back().exit_status, 1);
  // The signed turns were accepted and the judges were reached with the key.
  EXPECT_THAT(log_messages(results.back().standard_error, "INFO"),
              ::testing::Contains("KPI report: pass_rate=50.0%"));
  EXPECT_EQ(service_.request_count(), 2u);
  EXPECT_GE(chat.request_count(), 2u);
  // The model specs carry model_key as their last field; the run writes more outputs into the same
  // folder.
  results.push_back(run(
      {"--data-dir", "data", "--output-dir", "out", "--hmac-signature", "X-Signature:SIG_SECRET",
       "--models", "gpt-x:custom:http:" + model_key, "gpt-y:openai::" + model_key},
      environment));
  // A rejected option value that holds a secret is not echoed either.
  results.push_back(run({"--data-dir", "data", "--hmac-signature", hmac_secret}, environment));
  EXPECT_EQ(results.back().exit_status, 2);

  // Every secret is checked against both streams of all three runs, and against every file under
  // out, charts included.
  for (const std::string& secret : {hmac_secret, azure_key, model_key}) {
    for (const ChildResult& result : results) {
      EXPECT_THAT(result.standard_output, ::testing::Not(HasSubstr(secret)));
      EXPECT_THAT(result.standard_error, ::testing::Not(HasSubstr(secret)));
    }
    for (const auto& entry : fs::recursive_directory_iterator(work() / "out")) {
      if (!entry.is_regular_file()) continue;
      EXPECT_THAT(TempDir::read(entry.path()), ::testing::Not(HasSubstr(secret))) << entry.path();
    }
  }
  // At least three outputs in out, so the file check above covered real files.
  EXPECT_GE(names_in(work() / "out").size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Benchmarks over several models

// The six-line banner of --dialect in service mode.
std::string service_dialect_banner(const std::string& dialect) {
  // A rule of 72 '=' above and below the four text lines makes six lines; the dialect name is
  // placed in the first text line.
  const std::string rule(72, '=');
  return rule + "\n--dialect=" + dialect +
         " in service mode: the Halvorn server currently ONLY LOGS\n"
         "prompt_dialect_enabled per-request; it does NOT rebuild agents.\n"
         "Both 'on' and 'off' runs will produce the same behavior — KPI deltas are noise, not "
         "signal.\n"
         "For a real A/B, restart the Halvorn service with PROMPT_DIALECT_ENABLED=true|false in "
         "the environment and run benchmark once per setting.\n" +
         rule;
}

// The messages of the multi-line WARNING records of logger "veltrix_tester": each record's first
// line, followed by the lines after it up to the next record.
std::vector<std::string> warnings_of(const std::string& standard_error) {
  // Matches the first line of a log record and captures level, logger and message; any line that
  // does not match continues the record before it.
  static const std::regex kRecord(
      R"(^\d{4}-\d{2}-\d{2} [\d:,]+ \[([A-Z]+)\] ([A-Za-z_.]+): (.*)$)");
  std::vector<std::string> out;
  bool in_warning = false;
  for (const std::string& line : lines_of(standard_error)) {
    std::smatch match;
    if (std::regex_match(line, match, kRecord)) {
      // Only WARNING records of logger exactly "veltrix_tester" are kept, so veltrix_tester.utils
      // warnings are left out.
      in_warning = match[1] == "WARNING" && match[2] == "veltrix_tester";
      if (in_warning) out.push_back(match[3]);
    } else if (in_warning) {
      // in_warning is true only after a message was pushed, so back() exists here.
      out.back() += "\n" + line;
    }
  }
  return out;
}

// The INFO lines that begin a benchmark iteration, in run order.
std::vector<std::string> benchmark_banners(const std::string& standard_error) {
  std::vector<std::string> out;
  for (const auto& line : log_messages(standard_error, "INFO")) {
    if (line.rfind("=== Benchmark", 0) == 0) out.push_back(line);
  }
  return out;
}

// The output names without their time stamps ("results_acme_service_m-dialect-on.csv").
std::vector<std::string> untimed_names_in(const fs::path& folder) {
  // Removes an underscore followed by eight digits, an underscore and six digits, so names can be
  // compared across runs.
  static const std::regex kStamp(R"(_\d{8}_\d{6})");
  std::vector<std::string> names;
  for (const std::string& name : names_in(folder))
    names.push_back(std::regex_replace(name, kStamp, ""));
  return names;
}

// The KPI report and results CSV names for each stem, sorted to match the sorted order that
// names_in gives.
std::vector<std::string> outputs_of(const std::vector<std::string>& stems) {
  std::vector<std::string> names;
  for (const std::string& stem : stems) {
    names.push_back("detailed_kpi_report_" + stem + ".json");
    names.push_back("results_" + stem + ".csv");
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ProgramTest, ServiceBenchmarkSendsTheModelAndAPrefixPerDialectState) {
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a"}));
  // One model and --dialect both give two runs, dialect on first and then off.
  const auto result =
      run({"--data-dir", "data", "--no-charts", "--models", "gpt-4.1", "--dialect", "both"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;

  // Each run adds its own session prefix, ending in "-don" or "-doff", to the template's from id.
  EXPECT_EQ(service_.from_ids(),
            (std::vector<std::string>{"gpt41df63c0-don-u1", "gpt41df63c0-doff-u1"}));
  const auto payloads = service_.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]["model_override"], "gpt-4.1");
  EXPECT_EQ(payloads[1]["model_override"], "gpt-4.1");
  // prompt_dialect_enabled follows the dialect state of the run, and both runs send the same
  // model_override.
  EXPECT_EQ(payloads[0]["prompt_dialect_enabled"], true);
  EXPECT_EQ(payloads[1]["prompt_dialect_enabled"], false);
  EXPECT_THAT(benchmark_banners(result.standard_error),
              ElementsAre("=== Benchmark (service): model=gpt-4.1 dialect=True "
                          "session_prefix=gpt41df63c0-don ===",
                          "=== Benchmark (service): model=gpt-4.1 dialect=False "
                          "session_prefix=gpt41df63c0-doff ==="));
  // Service mode with --dialect warns once with the six-line banner, not once per run.
  EXPECT_THAT(warnings_of(result.standard_error), ElementsAre(service_dialect_banner("both")));
  // The dialect state becomes part of the output stem as "-dialect-on" or "-dialect-off".
  EXPECT_EQ(untimed_names_in(work() / "results"),
            outputs_of({"acme_service_gpt-4.1-dialect-on", "acme_service_gpt-4.1-dialect-off"}));
}

TEST_F(ProgramTest, ServiceBenchmarkPrefixes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> from_ids;
    std::vector<std::string> models;
    bool warns;
  };
  // A given prefix is used as is for every model, and --dialect off appends "-doff". An empty
  // prefix gives each model its own prefix, made from the letters and digits of its name and
  // followed by more characters. In the last case the provider in "m:" and "m:custom:[...]:k" is
  // ignored, so both runs send "m" with the same prefix, and mode auto gives no banner.
  const std::vector<Case> cases = {
      {{"--session-prefix", "bench", "--models", "a", "b"},
       {"bench-u1", "bench-u1"},
       {"a", "b"},
       false},
      {{"--session-prefix", "bench", "--dialect", "off", "--models", "a", "b"},
       {"bench-doff-u1", "bench-doff-u1"},
       {"a", "b"},
       true},
      {{"--session-prefix", "", "--models", "gpt-4.1", "gpt-41", "org/model-1.5"},
       {"gpt41df63c0-u1", "gpt412a8fa7-u1", "orgmodel15a2b1f8-u1"},
       {"gpt-4.1", "gpt-41", "org/model-1.5"},
       false},
      // The provider of a spec plays no part in service mode; mode auto gives no warning.
      {{"--mode", "auto", "--dialect", "on", "--models", "m:", "m:custom:[http://h:1]:k"},
       {"m6b0d31-don-u1", "m6b0d31-don-u1"},
       {"m", "m"},
       false},
  };
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a"}));
  for (const Case& c : cases) {
    // The trace shows the case's last argument, a model spec.
    SCOPED_TRACE(c.args.back());
    // Each case sends one request per model, so the recorded requests are cleared between cases.
    service_.clear_requests();
    std::vector<std::string> args = {"--data-dir", "data", "--no-charts"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run(args);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(service_.from_ids(), c.from_ids);
    std::vector<std::string> models;
    for (const Json& payload : service_.payloads()) models.push_back(payload["model_override"]);
    EXPECT_EQ(models, c.models);
    EXPECT_EQ(warnings_of(result.standard_error).size(), c.warns ? 1u : 0u);
  }
}

TEST_F(ProgramTest, SixBenchmarkRunsAllRunAndOneFailureGivesExitOne) {
  dir_.write("work/data/acme/cases.csv", service_csv(service_.url(), {"a", "b"}));
  // Three models times two dialect states, model by model with "on" before "off". The '/' of
  // "org/model-1.5" becomes '_' in the stem.
  const std::vector<std::string> stems = {"acme_service_m1-dialect-on",
                                          "acme_service_m1-dialect-off",
                                          "acme_service_org_model-1.5-dialect-on",
                                          "acme_service_org_model-1.5-dialect-off",
                                          "acme_service_m3-dialect-on",
                                          "acme_service_m3-dialect-off"};
  for (const bool one_fails : {false, true}) {
    SCOPED_TRACE(one_fails);
    // Answers wrongly to the second message of one model in one dialect state.
    service_.reply_with([one_fails](const ReceivedRequest& request) {
      const Json payload = request.payload();
      std::string text = user_message_of(payload);
      if (one_fails && payload["model_override"] == "org/model-1.5" &&
          payload["prompt_dialect_enabled"] == false && text == "b") {
        text = "wrong";
      }
      return FakeReply::json(styled_reply_body(ReplyStyle::kMessage, {.text = text}));
    });
    const std::string out = one_fails ? "out-failing" : "out-passing";
    const auto result = run({"--data-dir", "data", "--no-charts", "--output-dir", out, "--models",
                             "m1", "org/model-1.5", "m3", "--dialect", "both"});
    // The one failure makes the exit 1, but all six runs still write their outputs and banners.
    EXPECT_EQ(result.exit_status, one_fails ? 1 : 0) << result.standard_error;
    EXPECT_EQ(benchmark_banners(result.standard_error).size(), 6u);
    EXPECT_EQ(untimed_names_in(work() / out), outputs_of(stems));
    // The per-run summaries in run order; the fourth (org/model-1.5, dialect off) passes 1 of 2
    // when one_fails is set.
    const std::regex summary("SUMMARY: (\\d)/2 passed");
    std::vector<std::string> passed;
    for (auto it = std::sregex_iterator(result.standard_output.begin(),
                                        result.standard_output.end(), summary);
         it != std::sregex_iterator(); ++it) {
      passed.push_back((*it)[1]);
    }
    EXPECT_EQ(passed, (std::vector<std::string>{"2", "2", "2", one_fails ? "1" : "2", "2", "2"}));
  }
}

// The warnings are given at most once in a program run, however many clients and modes run.
TEST_F(ProgramTest, TheDialectWarningsAreGivenOncePerProgramRun) {
  for (const std::string client : {"c1", "c2", "c3"}) {
    dir_.write("work/data/" + client + "/cases.csv", service_csv(service_.url(), {client}));
  }
  // The prompt-optimisation warning, expected only in a local pass with --dialect on and
  // PROMPT_OPTIM_MODE=Off.
  const std::string optim =
      "--dialect=on combined with halvorn prompt_optim_mode=Off: if the prompt hash is cached for "
      "the target model, the DSPy-optimized text bypasses the dialect adapter entirely — both "
      "'on' and 'off' iterations would then produce identical behavior. Set PROMPT_OPTIM_MODE=off "
      "in the environment for a valid dialect A/B.";
  // Service mode with three clients: the banner appears once, and the optimisation warning does
  // not appear, since no local pass runs.
  auto result = run({"--data-dir", "data", "--no-charts", "--client", "all", "--dialect", "on"},
                    {{"PROMPT_OPTIM_MODE", "Off"}});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_THAT(warnings_of(result.standard_error), ElementsAre(service_dialect_banner("on")));

  // Mode both: the cache check in the first local pass, the banner in the first service pass.
  // (The local runs fail: no network is registered.)
  result = run(
      {"--data-dir", "data", "--no-charts", "--client", "all", "--dialect", "on", "--mode", "both"},
      {{"PROMPT_OPTIM_MODE", "Off"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(warnings_of(result.standard_error), ElementsAre(optim, service_dialect_banner("on")));
  const std::string text = result.standard_error;
  EXPECT_LT(text.find("combined with halvorn"), text.find("mode=service ==="));
  EXPECT_GT(text.find("ONLY LOGS"), text.find("mode=service ==="));

  // Without --dialect neither warning is given, even with PROMPT_OPTIM_MODE=Off.
  result = run({"--data-dir", "data", "--no-charts", "--client", "all", "--mode", "both"},
               {{"PROMPT_OPTIM_MODE", "Off"}});
  EXPECT_THAT(warnings_of(result.standard_error), ::testing::IsEmpty());
}

// Local benchmarks through the real program: the test network plug-in, reached through a
// manifest, runs on the fake chat service's OpenAI path.
class LocalBenchmarkProgramTest : public ProgramTest {
 protected:
  // Each test gets a manifest naming a network for acme, a chat fake that echoes the last message,
  // and a one-row CSV without Type or template columns.
  LocalBenchmarkProgramTest() {
    services_ = dir_.write("services/veltrix_tester.networks.toml",
                           "[networks]\nacme = \"acme_pkg.some.module\"\n")
                    .parent_path();
    chat_.set_handler([](const RecordedRequest& request) {
      return ChatReply::text(request.json["messages"].back()["content"].get<std::string>());
    });
    dir_.write("work/data/acme/cases.csv",
               "ID;Interaction;User_message;Expected_message;Tester AI\nT1;1;hello;hello;FALSE\n");
  }

  // Builds a spec "model:custom:[url]:key" that points the network at the chat fake's OpenAI base
  // URL with its key.
  std::string custom(const std::string& model) const {
    return model + ":custom:[" + chat_.openai_base_url() + "]:" + chat_.api_key();
  }

  // Runs local mode with --no-charts and the test manifest, with the plug-in folder on
  // VELTRIX_TESTER_PATH, then adds the test's own arguments.
  ChildResult run_local(std::vector<std::string> args) {
    std::vector<std::string> all = {"--data-dir",      "data",        "--mode",
                                    "local",           "--no-charts", "--veltrix-services-root",
                                    services_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, {{"VELTRIX_TESTER_PATH", plugin_folder().string()}});
  }

  // The model named in each chat request, in the order the requests were recorded.
  std::vector<std::string> models_seen() const {
    std::vector<std::string> models;
    for (const RecordedRequest& request : chat_.requests()) models.push_back(request.model);
    return models;
  }

  FakeChatService chat_;
  fs::path services_;
};

TEST_F(LocalBenchmarkProgramTest, AnEmptyProviderFailsOnlyItsOwnIterations) {
  // "m:" has an empty provider. Its two iterations fail to configure, while both gpt-4.1
  // iterations run against the fake.
  const auto result = run_local({"--dialect", "both", "--models", "m:", custom("gpt-4.1")});
  EXPECT_EQ(result.exit_status, 1) << result.standard_error;
  EXPECT_THAT(
      log_messages(result.standard_error, "ERROR"),
      ElementsAre("Failed to configure model m dialect=True: Unknown provider: ''. Use 'azure', "
                  "'openai', or 'custom'.",
                  "Failed to configure model m dialect=False: Unknown provider: ''. Use 'azure', "
                  "'openai', or 'custom'."));
  // All four iterations start with a banner, including the two that then fail to configure.
  EXPECT_THAT(benchmark_banners(result.standard_error),
              ElementsAre("=== Benchmark: model=m provider= dialect=True ===",
                          "=== Benchmark: model=m provider= dialect=False ===",
                          "=== Benchmark: model=gpt-4.1 provider=custom dialect=True ===",
                          "=== Benchmark: model=gpt-4.1 provider=custom dialect=False ==="));
  // No Azure OpenAI settings are needed for a custom provider's reload.
  EXPECT_EQ(models_seen(), (std::vector<std::string>{"gpt-4.1", "gpt-4.1"}));
  // Only the runs that were configured write outputs; "m" leaves none.
  EXPECT_EQ(untimed_names_in(work() / "results"),
            outputs_of({"acme_local_gpt-4.1-dialect-on", "acme_local_gpt-4.1-dialect-off"}));
  // The custom spec's key appears in neither output stream.
  EXPECT_THAT(result.standard_error, Not(HasSubstr(chat_.api_key())));
  EXPECT_THAT(result.standard_output, Not(HasSubstr(chat_.api_key())));
}

TEST_F(LocalBenchmarkProgramTest, AFailingSuiteRunEndsTheBenchmark) {
  // The missing CSV makes the first suite run fail, so the second model never starts.
  const auto result = run_local(
      {"--dialect", "on", "--csv", "missing.csv", "--models", custom("first"), custom("second")});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(lines_of(result.standard_error).back(), StartsWith("veltrix-tester: error: "));
  EXPECT_THAT(lines_of(result.standard_error).back(), HasSubstr("missing.csv"));
  EXPECT_THAT(benchmark_banners(result.standard_error),
              ElementsAre("=== Benchmark: model=first provider=custom dialect=True ==="));
  // No chat request and no results folder: the failure came before any turn ran.
  EXPECT_EQ(chat_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(work() / "results"));
}

}  // namespace
}  // namespace veltrix_tester::testing
