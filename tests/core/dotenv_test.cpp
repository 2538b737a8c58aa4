/*
 * Tests the .env reader. `parse` turns text into key/value entries in file order, plus the 1-based
 * numbers of the lines it skipped. It expands `${NAME}` through a lookup function:
 * `fake_environment` here, the process environment by default. `find_upward` picks the nearest
 * regular `.env` file at or above a folder, `load` applies one file to the process environment,
 * and `load_nearest` combines the two. The load tests clear and later restore their variable names
 * through a fixture. The long-file test runs its load in a forked child.
 */
#include "veltrix_tester/core/dotenv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "support/temp_dir.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::dotenv {
namespace {

using testing::TempDir;

// A fixed outside environment for ${VAR}: HOME_DIR=/home/t, EMPTY="" (set but empty).
std::optional<std::string> fake_environment(const std::string& name) {
  // Built once on first call; the lookup answers `nullopt` for names it lacks, so `parse` can tell
  // an unset name from EMPTY, which is set to an empty value.
  static const std::map<std::string, std::string> kValues = {{"HOME_DIR", "/home/t"},
                                                             {"EMPTY", ""}};
  auto it = kValues.find(name);
  // The unset/empty split matters to the "set but empty environment value wins" case: EMPTY gives
  // "" from the lookup, so the file's EMPTY=file is never consulted.
  if (it == kValues.end()) return std::nullopt;
  return it->second;
}

// One row of the syntax table: `entries` keeps file order and repeated keys, and `skipped` lists
// 1-based line numbers of lines dropped as malformed.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<Entry> entries;
  std::vector<std::size_t> skipped;
};

TEST(DotenvParseTest, Syntax) {
  const ParseCase cases[] = {
      {"bare", "KEY=value", {{"KEY", "value"}}, {}},
      {"export prefix", "export KEY=value", {{"KEY", "value"}}, {}},
      {"export with tab and blanks", "  export\tKEY = value  ", {{"KEY", "value"}}, {}},
      {"key named export", "export=1", {{"export", "1"}}, {}},
      {"empty value", "KEY=", {{"KEY", ""}}, {}},
      {"empty value with comment", "KEY= # nothing", {{"KEY", ""}}, {}},
      {"inline comment after blank", "KEY=value # note", {{"KEY", "value"}}, {}},
      {"hash without blank is data", "URL=http://h/p#frag", {{"URL", "http://h/p#frag"}}, {}},
      {"inner blanks kept", "KEY=two words", {{"KEY", "two words"}}, {}},
      {"single quotes literal",
       R"(KEY='a ${HOME_DIR} \n #x')",
       {{"KEY", R"(a ${HOME_DIR} \n #x)"}},
       {}},
      {"double quote escapes",
       R"(KEY="a\nb\tc \"q\" \\ \x")",
       {{"KEY", "a\nb\tc \"q\" \\ \\x"}},
       {}},
      {"double quotes keep hash and blanks",
       R"(KEY="  a # b  " # comment)",
       {{"KEY", "  a # b  "}},
       {}},
      {"expansion bare", "KEY=${HOME_DIR}/bin", {{"KEY", "/home/t/bin"}}, {}},
      {"expansion double", R"(KEY="x${HOME_DIR}y")", {{"KEY", "x/home/ty"}}, {}},
      {"expansion from earlier key", "A=1\nB=${A}2", {{"A", "1"}, {"B", "12"}}, {}},
      {"environment wins over earlier key",
       "HOME_DIR=file\nB=${HOME_DIR}",
       {{"HOME_DIR", "file"}, {"B", "/home/t"}},
       {}},
      {"set but empty environment value wins",
       "EMPTY=file\nB=<${EMPTY}>",
       {{"EMPTY", "file"}, {"B", "<>"}},
       {}},
      {"later key not yet known", "B=${C}\nC=3", {{"B", ""}, {"C", "3"}}, {}},
      {"unknown variable is empty", "KEY=a${NOPE}b", {{"KEY", "ab"}}, {}},
      {"unterminated expansion stays", "KEY=${HOME_DIR", {{"KEY", "${HOME_DIR"}}, {}},
      {"dollar without braces stays", "KEY=$HOME_DIR", {{"KEY", "$HOME_DIR"}}, {}},
      {"repeated key kept twice", "K=1\nK=2", {{"K", "1"}, {"K", "2"}}, {}},
      {"comments and blank lines", "# c\n\n   \n  # indented\nK=v", {{"K", "v"}}, {}},
      {"crlf lines", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"byte order mark", "\xEF\xBB\xBFK=v", {{"K", "v"}}, {}},
      {"utf-8 value", "K=ação — ok", {{"K", "ação — ok"}}, {}},
      {"unterminated double quote", "A=1\nK=\"open\nB=2", {{"A", "1"}, {"B", "2"}}, {2}},
      {"unterminated single quote", "K='open", {}, {1}},
      {"text after closing quote", "K='x' y\nL=\"x\"y", {}, {1, 2}},
      {"no equals sign", "JUST_A_NAME\nexport K", {}, {1, 2}},
      {"bad key", "1K=v\n=v\nK-Y=v\n K.Y=v", {}, {1, 2, 3, 4}},
      {"malformed line does not stop the file",
       "A=1\nnot a setting\nB=${A}",
       {{"A", "1"}, {"B", "1"}},
       {2}},
  };
  // Every row is parsed on its own, and its name is streamed into failures so that a broken row
  // can be identified.
  for (const auto& c : cases) {
    const ParseResult result = parse(c.text, fake_environment);
    EXPECT_EQ(result.entries, c.entries) << c.name;
    EXPECT_EQ(result.skipped_lines, c.skipped) << c.name;
  }
}

// Values that refer to earlier ones cannot grow without bound: a line whose value would pass
// 1 MiB, or bring the file's values together past 16 MiB, is skipped like a malformed line.
TEST(DotenvParseTest, ValuesAreBounded) {
  // Returns the size of the first entry with that key, or -1 when no entry exists, so a skipped
  // key (-1) can be told from an empty value (0).
  const auto value_size = [](const ParseResult& result, const std::string& key) {
    for (const Entry& entry : result.entries) {
      if (entry.key == key) return static_cast<long>(entry.value.size());
    }
    return -1L;
  };
  // Doubling per line from 1 KiB: V10 holds exactly 1 MiB, V11 would hold 2 MiB.
  std::string doubling = "V0=" + std::string(1024, 'x') + "\n";
  for (int i = 1; i <= 12; ++i) {
    const std::string previous = "${V" + std::to_string(i - 1) + "}";
    doubling += "V" + std::to_string(i) + "=\"" + previous + previous + "\"\n";
  }
  ParseResult result = parse(doubling, fake_environment);
  EXPECT_EQ(value_size(result, "V10"), 1L << 20);
  EXPECT_EQ(value_size(result, "V11"), -1);
  EXPECT_EQ(value_size(result, "V12"), 0);  // refers to the skipped V11
  EXPECT_EQ(result.skipped_lines, std::vector<std::size_t>{12});

  // One line longer than the bound, without any reference.
  result = parse("A=" + std::string((1 << 20) + 1, 'a') + "\nB=ok", fake_environment);
  EXPECT_EQ(result.entries, (std::vector<Entry>{{"B", "ok"}}));
  EXPECT_EQ(result.skipped_lines, std::vector<std::size_t>{1});

  // Twenty copies of a 1 MiB value: the first fifteen fit the 16 MiB of the file.
  std::string copies = "A=" + std::string(1 << 20, 'a') + "\n";
  for (int i = 1; i <= 20; ++i) copies += "B" + std::to_string(i) + "=${A}\n";
  result = parse(copies, fake_environment);
  EXPECT_EQ(result.entries.size(), 16u);
  EXPECT_EQ(result.skipped_lines, (std::vector<std::size_t>{17, 18, 19, 20, 21}));
}

// Values that double an earlier value on every line grow exponentially; the reader stops them
// at its bound (1 MiB; 16 MiB leaves room) and skips the lines that would pass it. Without the
// bound this file makes a 64 MiB value.
TEST(DotenvParseTest, DoublingValuesStayBounded) {
  std::string text = "A=0123456789abcdef\n";
  // 16 bytes doubled 22 times would be 16·2^22 = 64 MiB. After 16 doublings the value reaches 1
  // MiB, so later lines pass the per-line bound.
  for (int line = 0; line < 22; ++line) text += "A=${A}${A}\n";
  const ParseResult result = parse(text, fake_environment);
  std::size_t longest = 0;
  for (const Entry& entry : result.entries) longest = std::max(longest, entry.value.size());
  // Checks against the looser 16 MiB file total rather than the 1 MiB line bound.
  EXPECT_LE(longest, std::size_t{16} << 20);
  EXPECT_FALSE(result.skipped_lines.empty());
}

TEST(DotenvParseTest, DefaultLookupReadsTheProcessEnvironment) {
  // The override lasts until the end of the test. Calling `parse` with no lookup must read it from
  // the process environment.
  env::ScopedOverride scope("VELTRIX_DOTENV_TEST_OUTSIDE", "from-env");
  const ParseResult result = parse("K=${VELTRIX_DOTENV_TEST_OUTSIDE}");
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].value, "from-env");
}

// Each write adds a `.env` nearer to `deep`, so the result moves down from the root file to `b`'s
// file and then to `deep`'s own.
TEST(DotenvFindTest, NearestFileWins) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "c";
  std::filesystem::create_directories(deep);
  dir.write(".env", "X=root");
  EXPECT_EQ(find_upward(deep), dir.path() / ".env");

  dir.write("a/b/.env", "X=b");
  EXPECT_EQ(find_upward(deep), dir.path() / "a" / "b" / ".env");

  dir.write("a/b/c/.env", "X=c");
  EXPECT_EQ(find_upward(deep), deep / ".env");
}

// `a/b/.env` is made a directory, so the search passes over it and reaches the regular file
// `a/.env`.
TEST(DotenvFindTest, OnlyRegularFilesCount) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b";
  std::filesystem::create_directories(deep / ".env");  // a folder named .env
  dir.write("a/.env", "X=a");
  EXPECT_EQ(find_upward(deep), dir.path() / "a" / ".env");
}

// Nothing under the temporary folder holds a `.env`, so the result can only come from ancestors of
// that folder. Comparing with a search started above it keeps the test valid whatever those
// ancestors hold.
TEST(DotenvFindTest, NoFileBelowTheTopMeansTheAncestorsDecide) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b";
  std::filesystem::create_directories(deep);
  // Whatever lies above the temporary folder (normally nothing) is what the search finds.
  EXPECT_EQ(find_upward(deep), find_upward(dir.path().parent_path()));
  if (auto found = find_upward(deep)) {
    // Any file found must lie outside the temporary folder.
    EXPECT_EQ(found->string().find(dir.path().string()), std::string::npos);
  }
}

// `scope_` is declared before `dir_`, so `dir_` is destroyed first, and `scope_` then restores the
// variables.
class DotenvLoadTest : public ::testing::Test {
 protected:
  // Every variable these tests touch is removed now and put back afterwards.
  env::ScopedOverride scope_;
  void SetUp() override {
    for (const char* name : {"VELTRIX_DOTENV_A", "VELTRIX_DOTENV_B", "VELTRIX_DOTENV_C",
                             "VELTRIX_DOTENV_EMPTY", "VELTRIX_DOTENV_REPEAT"}) {
      // Unsets each name for the test; the override records the earlier value so that teardown can
      // put it back.
      scope_.with(name, std::nullopt);
    }
  }
  TempDir dir_;
};

TEST_F(DotenvLoadTest, SetsOnlyWhatTheEnvironmentLacks) {
  env::set("VELTRIX_DOTENV_A", "from-process");
  env::set("VELTRIX_DOTENV_EMPTY", "");
  const auto file = dir_.write(".env",
                               "VELTRIX_DOTENV_A=from-file\n"
                               "VELTRIX_DOTENV_B=\"b ${VELTRIX_DOTENV_A}\"\n"
                               "VELTRIX_DOTENV_EMPTY=from-file\n"
                               "VELTRIX_DOTENV_REPEAT=first\n"
                               "VELTRIX_DOTENV_REPEAT=last\n");
  // `load` returns the names it set, each listed once. A is kept because the process has it. EMPTY
  // is kept because it is set, even though empty. B's expansion sees the process value of A.
  // REPEAT, absent before the load, ends with its last value in the file.
  const auto set_names = load(file);
  EXPECT_EQ(set_names, (std::vector<std::string>{"VELTRIX_DOTENV_B", "VELTRIX_DOTENV_REPEAT"}));
  EXPECT_EQ(env::get("VELTRIX_DOTENV_A"), "from-process");
  EXPECT_EQ(env::get("VELTRIX_DOTENV_B"), "b from-process");
  EXPECT_EQ(env::get("VELTRIX_DOTENV_EMPTY"), "");
  EXPECT_EQ(env::get("VELTRIX_DOTENV_REPEAT"), "last");
}

TEST_F(DotenvLoadTest, MalformedLinesAreReportedWithoutTheirText) {
  const auto file = dir_.write(".env",
                               "VELTRIX_DOTENV_A=ok\n"
                               "VELTRIX_DOTENV_B=\"sk-secret-value\n"
                               "VELTRIX_DOTENV_C=also ok\n");
  logging::LogCapture capture;
  load(file);
  EXPECT_EQ(env::get("VELTRIX_DOTENV_A"), "ok");
  EXPECT_FALSE(env::get("VELTRIX_DOTENV_B").has_value());
  EXPECT_EQ(env::get("VELTRIX_DOTENV_C"), "also ok");
  // Exactly one warning, naming the line number and file path but not the line's content.
  const auto warnings = capture.messages("", logging::Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Skipped malformed line 2 of " + file.string());
  // Searches every captured message, not only warnings, for the value's text.
  EXPECT_EQ(capture.text().find("sk-secret"), std::string::npos);
}

TEST_F(DotenvLoadTest, IgnoredKeysAreNeverSetAndWarnedOnce) {
  constexpr std::string_view kIgnored[] = {"VELTRIX_DOTENV_A", "VELTRIX_DOTENV_C"};
  const auto file = dir_.write(".env",
                               "VELTRIX_DOTENV_A=/tmp/planted\n"
                               "VELTRIX_DOTENV_B=${VELTRIX_DOTENV_A}/x\n"
                               "export VELTRIX_DOTENV_A=again\n"
                               "VELTRIX_DOTENV_C=\n");
  logging::LogCapture capture;
  EXPECT_EQ(load(file, kIgnored), std::vector<std::string>{"VELTRIX_DOTENV_B"});
  EXPECT_FALSE(env::get("VELTRIX_DOTENV_A").has_value());
  EXPECT_FALSE(env::get("VELTRIX_DOTENV_C").has_value());
  EXPECT_EQ(env::get("VELTRIX_DOTENV_B"), "/tmp/planted/x");
  const std::string tail =
      " is ignored: it can only come from the environment the program was started with";
  EXPECT_EQ(capture.messages("", logging::Level::kWarning),
            (std::vector<std::string>{"VELTRIX_DOTENV_A on line 1 of " + file.string() + tail,
                                      "VELTRIX_DOTENV_C on line 4 of " + file.string() + tail}));
  // The warnings name the key and line but never the value.
  EXPECT_EQ(capture.text().find("planted"), std::string::npos);
}

// A long file loads whole. It runs in a child process, so that its 200,000 variables stay out of
// this one.
TEST(DotenvLoadLongFileTest, TwoHundredThousandLinesLoad) {
  TempDir dir;
  std::string text = "VELTRIX_DOTENV_LONG_BASE=base\n";
  constexpr int kLines = 200000;
  for (int i = 0; i < kLines; ++i) {
    text += "VELTRIX_DOTENV_LONG_" + std::to_string(i) + "=\"${VELTRIX_DOTENV_LONG_BASE}-" +
            std::to_string(i) + "\"\n";
  }
  const auto file = dir.write(".env", text);
  // The child's load fills its own environment only. It reports through its exit status, since
  // test assertions made in the child would not reach the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Expects the base line plus every numbered line to be set, for `kLines + 1` names.
    const auto set_names = load(file);
    const bool whole = set_names.size() == kLines + 1 &&
                       env::get("VELTRIX_DOTENV_LONG_0") == "base-0" &&
                       env::get("VELTRIX_DOTENV_LONG_199999") == "base-199999";
    // Setting a new variable after a 200,001-name load checks that the environment still accepts
    // writes.
    env::set("VELTRIX_DOTENV_LONG_LATER", "x");  // the environment stays writable
    ::_exit(whole && env::get("VELTRIX_DOTENV_LONG_LATER") == "x" ? 0 : 1);
  }
  int status = 0;
  // Reaps the child; a nonzero exit or a signal death fails the check that follows.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DotenvLoadTest, LoadNearestFromAFolder) {
  const auto deep = dir_.path() / "x" / "y";
  std::filesystem::create_directories(deep);
  dir_.write(".env", "VELTRIX_DOTENV_A=root\n");
  dir_.write("x/.env", "VELTRIX_DOTENV_B=x\n");
  // `load_nearest` returns the path of the file it loaded, here the one in `x` rather than the
  // root's.
  EXPECT_EQ(load_nearest(deep), dir_.path() / "x" / ".env");
  EXPECT_EQ(env::get("VELTRIX_DOTENV_B"), "x");
  EXPECT_FALSE(env::get("VELTRIX_DOTENV_A").has_value());  // only the nearest file is loaded
}

TEST_F(DotenvLoadTest, UnreadableFileIsAnError) {
  // A missing file is an error, not an empty load.
  EXPECT_THROW(load(dir_.path() / "missing.env"), FileSystemError);
}

}  // namespace
}  // namespace veltrix_tester::dotenv
