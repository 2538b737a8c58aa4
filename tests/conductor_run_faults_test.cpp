// The real veltrix-tester program under faults that must neither lose results nor report a
// false pass: interrupts in the middle of a run, output folders that take no files, several
// programs writing into one folder, a full file system under the KPI report, turns that failed
// without an expectation, and a network plug-in whose loader throws something foreign.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>

#include "fakes/fake_agent_service.h"
#include "support/child_process.h"
#include "support/file_size_limit.h"
#include "support/plugins.h"
#include "support/program_fixture.h"
#include "support/program_output.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/csv.h"
#include "veltrix_tester/core/json.h"

namespace veltrix_tester::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The DATA_TEMPLATE cell, written as one quoted CSV field whose doubled quotes stand for single
// ones, so its JSON body, with its commas and quotes, stays in a single field.
constexpr const char* kTemplate = R"("{""message"": """", ""from"": {""id"": ""u1""}}")";

// One single-turn group per number 1..count (G1, G2, ...), each expecting its echo.
std::string groups_csv(const std::string& url, int count) {
  // The input CSV uses ';' as its separator, while records_of reads result files with ','; the two
  // formats differ on purpose.
  std::string csv =
      "ID;Interaction;User_message;Expected_message;Tester AI;DATA_TEMPLATE;API_URL\n";
  // For count 2 this appends "G1;1;m1;m1;FALSE;<template>;<url>" and the same row for G2; the
  // expected message equals the user message because the fake service echoes it back.
  for (int n = 1; n <= count; ++n) {
    const std::string message = "m" + std::to_string(n);
    csv += "G" + std::to_string(n) + ";1;" + message + ";" + message + ";FALSE;" + kTemplate + ";" +
           url + "\n";
  }
  return csv;
}

// The records of a CSV file (header first); fails the test when it is not valid CSV.
std::vector<std::vector<std::string>> records_of(const fs::path& file) {
  // The header row is kept as record 0, which column() relies on to find column positions.
  std::vector<std::vector<std::string>> records;
  csv::for_each_record(file, ',',
                       [&](const csv::Record& record) { records.push_back(record.strings()); });
  return records;
}

// The entries of `folder` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> files;
  for (const std::string& name : names_in(folder)) {
    // rfind with start position 0 only matches at the beginning, so this is a starts-with test.
    if (name.rfind(prefix, 0) == 0) files.push_back(folder / name);
  }
  return files;
}

// The hidden files (temporary files and probes) anywhere below `folder`.
std::vector<std::string> hidden_files_in(const fs::path& folder) {
  std::vector<std::string> hidden;
  // A missing folder yields an empty list instead of letting the directory iterator throw.
  if (!fs::exists(folder)) return hidden;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Checks entries at every depth, folders included, by whether the file name begins with a dot.
    if (entry.path().filename().string().rfind('.', 0) == 0) hidden.push_back(entry.path());
  }
  return hidden;
}

// Row 0 is the header; a name absent from it gives an index equal to the header size, and at()
// then throws std::out_of_range.
std::string column(const std::vector<std::vector<std::string>>& records, std::size_t row,
                   const std::string& name) {
  const auto& header = records.at(0);
  const auto at = std::find(header.begin(), header.end(), name) - header.begin();
  return records.at(row).at(static_cast<std::size_t>(at));
}

class RunFaultsTest : public ProgramFixture {
 protected:
  // Every test starts with the service echoing in message style, so echo expectations built by
  // groups_csv pass unless a test changes the reply.
  RunFaultsTest() { service_.echo_in_style(ReplyStyle::kMessage); }

  FakeAgentService service_;
};

// ---------------------------------------------------------------------------------------------
// Interrupts

TEST_F(RunFaultsTest, AFirstSignalSavesTheTurnsThatRanAndStopsTheProgram) {
  struct Case {
    int signal_number;
    const char* name;
  };
  // Each signal gets its own output folder and a fresh request count, so results from the first
  // case cannot satisfy the second.
  for (const Case c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(c.name);
    // Clears the request history so request_count below counts only this case's turns.
    service_.clear_requests();
    // The third turn is slow: the signal arrives while it is in flight.
    service_.set_delay(std::chrono::milliseconds(2000), 3);
    const std::string out = std::string("out-") + c.name;
    // Two clients of six groups each; only the first client's run should begin before the signal
    // stops the program.
    for (const std::string client : {"a1", "b2"}) {
      dir_.write("work/data/" + client + "/cases.csv", groups_csv(service_.url(), 6));
    }
    RunningChild child(options({"--data-dir", "data", "--output-dir", out}));
    // Waiting for the third request means the third turn is already in flight when the signal is
    // sent.
    ASSERT_TRUE(service_.wait_for_requests(3, std::chrono::seconds(30)));
    child.signal(c.signal_number);
    const ChildResult result = child.wait();

    // Exit status 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM.
    EXPECT_EQ(result.exit_status, 128 + c.signal_number) << result.standard_error;
    // Exactly three requests show that no fourth turn started after the signal.
    EXPECT_EQ(service_.request_count(), 3u);
    EXPECT_THAT(log_messages(result.standard_error, "WARNING"),
                ElementsAre(std::string("Interrupted by ") + c.name +
                            ": no new turn starts; the turns in flight end, then the results are "
                            "saved. Interrupt again to stop at once."));
    // The first client's run only: the other client's never starts.
    std::size_t banners = 0;
    for (const auto& line : log_messages(result.standard_error, "INFO")) {
      if (line.rfind("=== Running tests", 0) == 0) ++banners;
    }
    EXPECT_EQ(banners, 1u);
    // The in-flight third turn still ends and counts, giving 3 of 3 passed.
    EXPECT_THAT(result.standard_output, HasSubstr("SUMMARY: 3/3 passed, 0 failed"));

    const auto results = files_starting(work() / out, "results_");
    ASSERT_EQ(results.size(), 1u);
    const auto records = records_of(results[0]);
    // Four records: the header plus G1, G2 and G3 in order, which the loop checks row by row.
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t row = 1; row < records.size(); ++row) {
      EXPECT_EQ(column(records, row, "test_id"), "G" + std::to_string(row));
      EXPECT_EQ(column(records, row, "overall_pass"), "True");
    }
    const auto reports = files_starting(work() / out, "detailed_kpi_report_");
    ASSERT_EQ(reports.size(), 1u);
    // The KPI report covers only the three turns that ran.
    EXPECT_EQ(json::parse(TempDir::read(reports[0]))["overall"]["total_interactions"], 3);
    EXPECT_EQ(files_starting(work() / out, "charts_").size(), 1u);
    // No leftover dot-file means every output was completed rather than left half-written.
    EXPECT_THAT(hidden_files_in(work() / out), IsEmpty());
  }
}

TEST_F(RunFaultsTest, ASecondSignalEndsTheProgramAtOnce) {
  struct Case {
    int second;
    int exit_status;
  };
  dir_.write("work/data/acme/cases.csv", groups_csv(service_.url(), 4));
  // The first signal is always SIGINT; the exit status follows the second signal, here 130 or 143.
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.second);
    service_.clear_requests();
    // The second turn would take a minute.
    service_.set_delay(std::chrono::seconds(60), 2);
    const fs::path out = work() / ("out-" + std::to_string(c.second));
    RunningChild child(options({"--data-dir", "data", "--output-dir", out.string()}));
    ASSERT_TRUE(service_.wait_for_requests(2, std::chrono::seconds(30)));
    const auto start = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    // Waits for the interrupt warning so the second signal arrives only after the first has been
    // handled, not merged with it.
    ASSERT_TRUE(child.wait_for_standard_error("Interrupted by SIGINT", 30));
    child.signal(c.second);
    const ChildResult result = child.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_FALSE(result.timed_out);
    // An immediate stop saves nothing: the folder stays empty of results and temporary files.
    EXPECT_THAT(names_in(out), IsEmpty());  // no results, no temporary file
    // Removes the stall so the service no longer delays requests after the loop.
    service_.set_delay(std::chrono::milliseconds(0));
  }
}

// ---------------------------------------------------------------------------------------------
// Output folders

// A small tmpfs at `folder` when this user may mount one, for the object's lifetime.
class SmallFileSystem {
 public:
  // The folder is created either way; mounting usually needs privileges, and on failure mounted_
  // stays false and the folder is an ordinary directory.
  SmallFileSystem(const fs::path& folder, const std::string& size, unsigned long flags = 0)
      : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", flags, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH detaches the mount even if something still holds files open in it.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(RunFaultsTest, AnOutputFolderThatTakesNoFilesStopsTheRunBeforeAnyTurn) {
  dir_.write("work/data/acme/cases.csv", groups_csv(service_.url(), 2));
  // A regular file where a folder is expected, for the "Not a directory" cases, both at and below
  // it.
  dir_.write("work/a-file", "not a folder");
  // A read-only folder: a read-only file system where this user may mount one, else a folder
  // without write permission (which binds only an unprivileged user).
  const SmallFileSystem read_only_disk(work() / "read-only", "16k", MS_RDONLY);
  std::string read_only_reason = "[Errno 30] Read-only file system";
  if (!read_only_disk.mounted()) {
    // Owner may read and enter but not write.
    fs::permissions(work() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    read_only_reason = "[Errno 13] Permission denied";
  }
  // A privileged user ignores permission bits, so whether the folder truly refuses writes is
  // checked directly and decides if the read-only cases can run.
  const bool read_only_holds = ::access((work() / "read-only").c_str(), W_OK) != 0;
  struct Case {
    std::string output_dir;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a-file", "[Errno 20] Not a directory"},
      {"a-file/below", "[Errno 20] Not a directory"},
      {"read-only", read_only_reason},
      {"read-only/below", read_only_reason},
  };
  for (const Case& c : cases) {
    // Read-only cases are skipped when the folder is still writable; the other cases still run.
    if (c.output_dir.rfind("read-only", 0) == 0 && !read_only_holds) continue;
    SCOPED_TRACE(c.output_dir);
    const auto result = run({"--data-dir", "data", "--output-dir", c.output_dir});
    EXPECT_EQ(result.exit_status, 1);
    // The last line of standard error carries the exact reason and the folder as given on the
    // command line.
    EXPECT_EQ(lines_of(result.standard_error).back(),
              "veltrix-tester: error: The output folder cannot be written: " + c.reason + ": '" +
                  c.output_dir + "'");
    // No request reaches the service: the folder check happens before any turn.
    EXPECT_EQ(service_.request_count(), 0u);
  }
  // Restores write permission so the temporary directory can be removed afterwards.
  if (!read_only_disk.mounted()) fs::permissions(work() / "read-only", fs::perms::owner_all);
  // Skips only after the other cases have been checked, marking that the read-only part did not
  // run.
  if (!read_only_holds) GTEST_SKIP() << "no read-only folder for this user";
}

// Programs that write into one folder at the same moment each keep their own files.
TEST_F(RunFaultsTest, ProgramsSharingAnOutputFolderKeepEveryRunsFiles) {
  dir_.write("work/data/acme/cases.csv", groups_csv(service_.url(), 1));
  constexpr int kRounds = 3;
  constexpr int kPrograms = 4;
  for (int round = 0; round < kRounds; ++round) {
    // All four programs are started before any is waited on, so they run at the same time; three
    // rounds give twelve runs.
    std::vector<std::unique_ptr<RunningChild>> children;
    for (int i = 0; i < kPrograms; ++i) {
      children.push_back(std::make_unique<RunningChild>(
          options({"--data-dir", "data", "--output-dir", "shared", "--no-charts"})));
    }
    for (auto& child : children) EXPECT_EQ(child->wait().exit_status, 0);
  }
  const auto results = files_starting(work() / "shared", "results_acme_service_default_");
  const auto reports = files_starting(work() / "shared", "detailed_kpi_report_");
  // Twelve separate results files show that no concurrent run overwrote another's file.
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kRounds * kPrograms));
  EXPECT_EQ(reports.size(), results.size());
  // Each results file holds the header plus its single turn.
  for (const fs::path& file : results) EXPECT_EQ(records_of(file).size(), 2u) << file;
  EXPECT_THAT(hidden_files_in(work() / "shared"), IsEmpty());
}

TEST_F(RunFaultsTest, AKpiReportThatCannotBeWrittenLeavesNoFileAndOnlyAWarning) {
  dir_.write("work/data/acme/cases.csv", groups_csv(service_.url(), 1));
  struct Case {
    std::string name;
    // The callable returns an owning handle with a type-erased deleter, so a file system and a
    // size limit fit the same field.
    std::function<std::unique_ptr<void, void (*)(void*)>()> limit;  // null when unavailable
    std::string reason;
  };
  // A 16 KiB file system that a filler leaves one page of: the results CSV takes it.
  const auto full_disk = [&]() -> std::unique_ptr<void, void (*)(void*)> {
    // Allocated with new because the handle owns it through void* and deletes it with the matching
    // cast.
    auto* disk = new SmallFileSystem(work() / "full", "16k");
    if (!disk->mounted()) {
      delete disk;
      // An empty handle with a no-op deleter tells the loop this fault cannot be set up.
      return {nullptr, [](void*) {}};
    }
    // Three 4 KiB pages of filler in a 16 KiB file system leave one page free.
    dir_.write("work/full/filler", std::string(3 * 4096, 'x'));
    return {disk, [](void* p) { delete static_cast<SmallFileSystem*>(p); }};
  };
  // A file-size limit between the sizes of the results CSV and of the report of a run that
  // wrote both, inherited by the program.
  ASSERT_EQ(run({"--data-dir", "data", "--output-dir", "whole", "--no-charts"}).exit_status, 0);
  // The sizes come from a fault-free run with the same data, so the faulty runs write files of
  // about the same size.
  const auto results_size = fs::file_size(files_starting(work() / "whole", "results_").at(0));
  const auto report_size =
      fs::file_size(files_starting(work() / "whole", "detailed_kpi_report_").at(0));
  // Without a report larger than the results CSV, no limit could let one through and stop the
  // other.
  ASSERT_LT(results_size, report_size);
  const auto size_limit = [&]() -> std::unique_ptr<void, void (*)(void*)> {
    fs::create_directories(work() / "limited");
    // The midpoint lies between the two sizes: results of 600 bytes and a report of 2000 give
    // 1300, so the CSV fits and the report does not.
    return {new FileSizeLimit((results_size + report_size) / 2),
            [](void* p) { delete static_cast<FileSizeLimit*>(p); }};
  };
  const std::vector<Case> cases = {
      {"full", full_disk, "[Errno 28] No space left on device"},
      {"limited", size_limit, "[Errno 27] File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult result;
    {
      // The fault lasts only for this block and is undone when the handle is destroyed, before the
      // next case; the early continue also leaves through that release.
      const auto fault = c.limit();
      if (!fault) continue;  // no tmpfs for this user
      // A KPI failure is only a warning, so the run still exits 0.
      result = run({"--data-dir", "data", "--output-dir", c.name, "--no-charts"});
      EXPECT_EQ(result.exit_status, 0) << result.standard_error;
      const auto warnings = log_messages(result.standard_error, "WARNING");
      ASSERT_EQ(warnings.size(), 1u) << result.standard_error;
      // The warning names the report's path inside the case's folder.
      EXPECT_THAT(warnings[0], StartsWith("KPI generation failed: " + c.reason + ": '" + c.name +
                                          "/detailed_kpi_report_acme_service_default_"));
      EXPECT_THAT(files_starting(work() / c.name, "detailed_kpi_report_"), IsEmpty());
      // A report that could not be written leaves neither a partial file nor a hidden temporary
      // one.
      EXPECT_THAT(hidden_files_in(work() / c.name), IsEmpty());
      const auto results = files_starting(work() / c.name, "results_");
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(records_of(results[0]).size(), 2u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Verdicts

// A port on which nothing listens.
int closed_port() {
  // Port 0 in the zeroed address asks the kernel for a free port; getsockname reads which one it
  // chose, and closing the socket leaves no listener there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(RunFaultsTest, ATurnThatFailedIsNoPassEvenWithoutAnExpectation) {
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string url;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"answered", [&] { service_.echo_in_style(ReplyStyle::kMessage); }, service_.url(), true},
      {"status 500", [&] { service_.reply_raw(500, "boom"); }, service_.url(), false},
      {"not JSON", [&] { service_.reply_raw(200, "<html>"); }, service_.url(), false},
      {"refused", [] {}, "http://127.0.0.1:" + std::to_string(closed_port()) + "/api", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets this case's service behaviour before the program runs.
    c.serve();
    // The header has no Expected_message column, so a turn's verdict rests only on whether the
    // call itself succeeded.
    dir_.write("work/data/acme/cases.csv",
               "ID;Interaction;User_message;DATA_TEMPLATE;API_URL\nT1;1;hi;" +
                   std::string(kTemplate) + ";" + c.url + "\n");
    // The case's index from its position in the vector gives folders out-0 to out-3.
    const std::string out = "out-" + std::to_string(&c - cases.data());
    const auto result = run({"--data-dir", "data", "--output-dir", out, "--no-charts"});
    // Any failed turn makes the program exit 1.
    EXPECT_EQ(result.exit_status, c.passes ? 0 : 1) << result.standard_error;
    EXPECT_THAT(result.standard_output, HasSubstr(c.passes ? "SUMMARY: 1/1 passed, 0 failed"
                                                           : "SUMMARY: 0/1 passed, 1 failed"));
    EXPECT_THAT(result.standard_output, HasSubstr(c.passes ? "Interaction 1 (iter 1) [PASS]"
                                                           : "Interaction 1 (iter 1) [FAIL]"));
    const auto results = files_starting(work() / out, "results_");
    ASSERT_EQ(results.size(), 1u);
    const auto records = records_of(results[0]);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(column(records, 1, "overall_pass"), c.passes ? "True" : "False");
    // The error column is empty exactly when the turn passes.
    EXPECT_EQ(column(records, 1, "error").empty(), c.passes);
    EXPECT_THAT(log_messages(result.standard_error, "INFO"),
                Contains(c.passes ? "KPI report: pass_rate=100.0%" : "KPI report: pass_rate=0.0%"));
  }
}

// ---------------------------------------------------------------------------------------------
// Plug-ins that throw what is not an error

TEST_F(RunFaultsTest, ALoaderThrowingAForeignExceptionFailsOnlyItsOwnRuns) {
  // Maps the network acme to a loader; the TOML file's parent folder is the services root passed
  // to the program.
  const fs::path services = dir_.write("services/veltrix_tester.networks.toml",
                                       "[networks]\nacme = \"acme_pkg.some.module:load_foreign\"\n")
                                .parent_path();
  dir_.write("work/data/acme/cases.csv", groups_csv(service_.url(), 1));
  const std::string kForeign = "callable 'load_foreign' raised an exception of unknown type (int)";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> errors;
    std::size_t service_requests;  // the service runs that follow still take place
  };
  // In both-mode the network load fails yet the service run still sends its one request; in local
  // mode each model fails to configure and nothing reaches the service.
  const std::vector<Case> cases = {
      {{"--mode", "both"}, {"Failed to load agent network for acme: " + kForeign}, 1},
      {{"--mode", "local", "--models", "m1:custom:[http://127.0.0.1:9/v1]:k", "m2:openai::k"},
       {"Failed to configure model m1 dialect=None: " + kForeign,
        "Failed to configure model m2 dialect=None: " + kForeign},
       0},
  };
  for (const Case& c : cases) {
    // Labels each case by its last argument.
    SCOPED_TRACE(c.args.back());
    service_.clear_requests();
    std::vector<std::string> args = {"--data-dir", "data", "--no-charts", "--veltrix-services-root",
                                     services.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The environment points the program at the test plug-ins and supplies Azure settings.
    const auto result = run(args, {{"VELTRIX_TESTER_PATH", plugin_folder().string()},
                                   {"AZURE_OPENAI_KEY", "k"},
                                   {"AZURE_OPENAI_ENDPOINT", "http://127.0.0.1:9"}});
    EXPECT_EQ(result.exit_status, 1);
    // The ERROR lines must match the expected list exactly, in order.
    EXPECT_EQ(log_messages(result.standard_error, "ERROR"), c.errors);
    // The foreign exception must be described by its type, not reported as a generic unknown
    // error.
    EXPECT_THAT(result.standard_error, Not(HasSubstr("unknown error")));
    EXPECT_EQ(service_.request_count(), c.service_requests);
  }
}

}  // namespace
}  // namespace veltrix_tester::testing
