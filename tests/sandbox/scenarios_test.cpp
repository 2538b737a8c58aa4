/*
 * Tests the scenario loader from YAML text to a loaded Scenario, along with the pieces it is built
 * from: parse_yaml's scalar and collection rules, _materialize_transforms, and
 * _load_turns_from_csv. Most tests are tables of inputs and expectations run in a loop under
 * SCOPED_TRACE. failure_of turns a thrown exception into its kind and message, so failures can be
 * compared as values. ScenarioFolder writes files into a temporary folder and loads them from
 * there. ScopedWorkingDir switches the working directory for the tests of relative paths. Expected
 * paths are built from the folder's resolved root, because that is the form in which the loader
 * reports paths.
 */
#include "veltrix_tester/sandbox/scenarios.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::sandbox::scenarios {
namespace {

namespace fs = std::filesystem;
using modules::List;
using modules::Map;
using modules::Value;
using testing::TempDir;

// The kind and message of what `action` throws; "" and "<no error>" when it throws nothing.
std::pair<std::string, std::string> failure_of(const std::function<void()>& action) {
  // Only std::exception is caught. error_kind gives the kind name that the cases compare, such as
  // "TypeError".
  try {
    action();
  } catch (const std::exception& error) {
    return {error_kind(error), error.what()};
  }
  return {"", "<no error>"};
}

// Makes `folder` the working directory while it lives.
class ScopedWorkingDir {
 public:
  // The current directory is saved before switching. The destructor puts it back even when an
  // ASSERT returns early from the test.
  explicit ScopedWorkingDir(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedWorkingDir() { fs::current_path(saved_); }
  // Copying is deleted so that the saved directory is restored exactly once.
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  fs::path saved_;
};

// A temporary scenario folder, by its resolved path (as the loader reports paths).
class ScenarioFolder : public TempDir {
 public:
  // weakly_canonical resolves the folder path, so expectations match the resolved paths that
  // appear in the loader's messages.
  fs::path root() const { return fs::weakly_canonical(path()); }
  // Every load rewrites s.yaml, so successive loads in one test replace each other's file.
  Scenario load(const std::string& yaml) const { return load_scenario(write("s.yaml", yaml)); }
};

// The CSV files are semicolon-separated. Agent_to gives the expected sender and Agent_From is its
// fallback, as the sender-fallback case shows.
constexpr char kCsvHeader[] = "ID;Interaction;User_message;Agent_to;Agent_From\n";

// ---------------------------------------------------------------------------------------------
// Scenario files that fail, in the order of the checks

TEST(LoadScenarioTest, FailuresReportTheirKindAndExactMessage) {
  // cases.csv holds a single row, with ID 7 and Agent_to Billing. That is why the filters on 12
  // and on Nobody match nothing.
  ScenarioFolder folder;
  folder.write("cases.csv", std::string(kCsvHeader) + "7;1;hi;Billing;\n");
  const std::string dir = folder.root().string();
  const std::string base = "name: n\nclient: c\n";
  const std::string inline_turns = "turns: [{user: hi, expected_sender: Triage}]\n";
  struct Case {
    std::string yaml;
    std::string kind;
    std::string message;  // exact, or contained when it ends with "..."
  };
  // Key checks test presence, not value: in "client: c\nname:", name exists with a null value, so
  // the first missing key is variants. The unknown type is shown as the parsed value: yes becomes
  // True, an absent type becomes None, and a text containing an apostrophe is shown in double
  // quotes.
  const std::vector<Case> cases = {
      {"", "ScenarioValidationError", "Missing required key: name"},
      {"name: n\nvariants: [{}]\n", "ScenarioValidationError", "Missing required key: client"},
      {"client: c\nname:\n", "ScenarioValidationError", "Missing required key: variants"},
      {base + "variants: []\n", "ScenarioValidationError", "variants must be a non-empty list"},
      {base + "variants: {a: 1}\n", "ScenarioValidationError", "variants must be a non-empty list"},
      {base + "variants: text\n", "ScenarioValidationError", "variants must be a non-empty list"},
      // Transforms are checked before the turn source.
      {base + "variants: [{apply: [{type: Foo}]}]\n", "ScenarioValidationError",
       "Unknown variant transform type: 'Foo'"},
      {base + "variants: [{apply: [{agent_attr: a}]}]\n", "ScenarioValidationError",
       "Unknown variant transform type: None"},
      {base + "variants: [{apply: [{type: 12}]}]\n", "ScenarioValidationError",
       "Unknown variant transform type: 12"},
      {base + "variants: [{apply: [{type: yes}]}]\n", "ScenarioValidationError",
       "Unknown variant transform type: True"},
      {base + "variants: [{apply: [{type: \"it's\"}]}]\n", "ScenarioValidationError",
       "Unknown variant transform type: \"it's\""},
      {base + "variants: [{apply: [{type: set_agent_instructions, agent_attr: a, "
              "instructions_from_file: missing.txt}]}]\n",
       "ScenarioValidationError", "instructions_from_file not found: " + dir + "/missing.txt"},
      {base + "variants: [{}]\n", "ScenarioValidationError",
       "Either turns or csv_source must be provided"},
      {base + "variants: [{}]\ncsv_source: cases.csv\n", "ScenarioValidationError",
       "csv_filter.value is required when using csv_source"},
      {base + "variants: [{}]\ncsv_source: cases.csv\ncsv_filter: {value: null}\n",
       "ScenarioValidationError", "csv_filter.value is required when using csv_source"},
      {base + "variants: [{}]\ncsv_source: cases.csv\ncsv_filter: {value: '12'}\n",
       "ScenarioValidationError", "No turns matched ID=12 in " + dir + "/cases.csv"},
      {base + "variants: [{}]\ncsv_source: ./sub/../cases.csv\ncsv_filter: {column: Agent_to, "
              "value: Nobody}\n",
       "ScenarioValidationError", "No turns matched Agent_to=Nobody in " + dir + "/cases.csv"},
      // Other failures pass through unchanged.
      {base + "variants: [{}]\ncsv_source: cases.csv\ncsv_filter: {value: 12}\n", "TypeError",
       "value must be text, not integer"},
      {base + "variants: [{}]\ncsv_source: cases.csv\ncsv_filter: {column: true, value: '7'}\n",
       "TypeError", "column must be text, not bool"},
      {base + "variants: [{}]\ncsv_source: none.csv\ncsv_filter: {value: '7'}\n",
       "FileNotFoundError", "[Errno 2] No such file or directory: '" + dir + "/none.csv'"},
      {base + "variants: [{}]\ncsv_source: cases.csv\ncsv_filter: [1]\n", "AttributeError", "..."},
      {base + "variants: [{apply: null}]\n" + inline_turns, "TypeError",
       "applies must be a list, not none"},
      {base + "variants: [{apply: [{type: [x]}]}]\n", "TypeError", "..."},
      {base + "variants: [{apply: [{type: add_to_sessionless, agent_name: a, extra: 1}]}]\n",
       "TypeError", "AddToSessionlessTransform() got an unexpected keyword argument 'extra'"},
      {base + "variants: [{apply: [{type: set_handoffs, agent_attr: a}]}]\n", "TypeError",
       "SetHandoffsTransform() missing 1 required argument: 'handoff_agent_attrs'"},
      {base + "variants: [apply]\n", "TypeError", "..."},
      {base + "variants: [{}]\nturns: [{user: hi}]\n", "KeyError", "'expected_sender'"},
      {base + "variants: [{}]\nturns: hello\n", "TypeError", "..."},
      {base + "variants: [{}]\n" + inline_turns + "report: 5\n", "AttributeError", "..."},
      {base + "variants: [{}]\n" + inline_turns + "report: {markdown_path: 5}\n", "TypeError",
       "..."},
      {"[name, client, variants]\n", "TypeError", "..."},
      {"12\n", "TypeError", "..."},
      {base + "variants: [{}]\n---\nname: other\n", "YAMLError",
       "expected a single document in the stream, but found another document"},
      {base + "variants: !custom [{}]\n", "YAMLError", "..."},
      {base + "variants: [{}\n", "YAMLError", "..."},
      {"name: \xff\n", "DecodeError", "'utf-8' codec can't decode byte 0xff in position 6: ..."},
  };
  // A message that ends in "..." is compared as a prefix only, for messages whose tail is not
  // fixed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto [kind, message] = failure_of([&] { folder.load(c.yaml); });
    EXPECT_EQ(kind, c.kind) << message;
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// A relative scenario path is resolved against the working directory and normalised in the
// message: "sub/../absent.yaml" is reported as root/absent.yaml.
TEST(LoadScenarioTest, MissingFileFolderAndHostileDocuments) {
  ScenarioFolder folder;
  const ScopedWorkingDir cwd(folder.path());
  EXPECT_EQ(failure_of([] { load_scenario("sub/../absent.yaml"); }),
            std::make_pair(std::string("ScenarioValidationError"),
                           "Scenario file not found: " + (folder.root() / "absent.yaml").string()));
  fs::create_directory(folder.path() / "dir.yaml");
  // An existing path that is a directory fails with OSError, not with the scenario's not-found
  // error.
  EXPECT_EQ(failure_of([] { load_scenario("dir.yaml"); }).first, "OSError");

  // Each document is built to exhaust a parser: 5000 nested brackets, 1500 rising indentation
  // levels, an alias inside its own anchor, a flow mapping of 2001 keys, nested aliases and a
  // fuzzed stream. Each must end in YAMLError.
  const std::vector<std::string> hostile = {
      std::string(5000, '[') + std::string(5000, ']'),
      [] {
        std::string deep;
        // Line i is indented by i spaces, so each key is nested one level deeper than the one
        // before it.
        for (int i = 0; i < 1500; ++i)
          deep += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
        return deep;
      }(),
      "&a [*a]\n",
      [] {
        std::string wide = "{";
        for (int i = 0; i <= 2000; ++i) wide += "k" + std::to_string(i) + ": 1, ";
        return wide + "}";
      }(),
      [] {
        // Each level refers to the one before ten times: 10^9 nodes when expanded.
        std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
        for (int i = 1; i < 10; ++i) {
          const std::string prev = "*a" + std::to_string(i - 1);
          laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
          // The separator goes before every alias except the first, so a line reads "[*a0, *a0,
          // ...]".
          for (int j = 0; j < 10; ++j) laughs += (j > 0 ? ", " : "") + prev;
          laughs += "]\n";
        }
        return laughs;
      }(),
      // Found by the fuzz program: a stream on which loading every document never ends.
      ",amn41eNname: from csv\nclielnt: acme\nvaviantsnamterix: r",
  };
  for (const std::string& yaml : hostile) {
    // Only the kind is checked, since the messages differ between these documents.
    EXPECT_EQ(failure_of([&] { folder.load(yaml); }).first, "YAMLError");
  }
}

// ---------------------------------------------------------------------------------------------
// Scenario files that load

TEST(LoadScenarioTest, LoadsEveryPartOfAScenario) {
  // The prompt file uses CRLF line ends, and the loaded suffix expects "\n". The file's text also
  // replaces the inline suffix "inline".
  ScenarioFolder folder;
  folder.write("prompts/extra.txt", "Be brief.\r\nAlways.");
  folder.write("prompts/new.txt", "New prompt.");
  const Scenario scenario = folder.load(R"(
name: Billing flow
client: acme
description: two variants
fail_on: []
report: {markdown_path: out/report.md}
turns:
  - {user: Hello, expected_sender: Triage, interaction: 9}
  - {user: 12, expected_sender: Billing}
variants:
  - name: baseline
  - name: changed
    apply:
      - {type: append_agent_instructions, agent_attr: triage, suffix: inline,
         instructions_from_file: prompts/extra.txt}
      - {type: set_agent_instructions, agent_attr: billing, instructions_from_file: prompts/new.txt}
      - not a mapping
      - {type: set_handoffs, agent_attr: triage, handoff_agent_attrs: [billing]}
      - {type: inject_kwarg, function: acme.tools.lookup, kwarg: opts, value: {region: eu}}
      - {type: add_to_sessionless, agent_name: billing}
)");
  EXPECT_EQ(scenario.name, Value("Billing flow"));
  EXPECT_EQ(scenario.client, Value("acme"));
  EXPECT_EQ(scenario.description, Value("two variants"));
  EXPECT_EQ(scenario.fail_on, Value(List{}));
  // A relative markdown_path is resolved against the scenario's folder, not the working directory.
  EXPECT_EQ(scenario.report_markdown_path, folder.root() / "out/report.md");
  EXPECT_EQ(scenario.source_path, folder.root() / "s.yaml");
  ASSERT_EQ(scenario.turns.size(), 2u);
  EXPECT_EQ(scenario.turns[0].user, Value("Hello"));
  EXPECT_EQ(scenario.turns[0].expected_sender, Value("Triage"));
  // An interaction key on an inline turn is not carried over; only CSV turns set interaction.
  EXPECT_EQ(scenario.turns[0].interaction, std::nullopt);
  // A plain 12 stays an integer; the loader does not turn user into text.
  EXPECT_EQ(scenario.turns[1].user, Value(12));  // as loaded

  ASSERT_EQ(scenario.variants.size(), 2u);
  // A variant without apply is kept exactly as written.
  EXPECT_EQ(scenario.variants[0], Value(Map{{"name", "baseline"}}));
  const Map& changed = scenario.variants[1].as_map();
  EXPECT_EQ(changed.at("name"), Value("changed"));
  const List& apply = changed.at("apply").as_list();
  // Six apply entries are written but five remain: the plain-text entry "not a mapping" is
  // dropped.
  ASSERT_EQ(apply.size(), 5u);
  const auto append = std::dynamic_pointer_cast<variants::AppendAgentInstructionsTransform>(
      variants::transform_of(apply[0]));
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(append->suffix, Value("Be brief.\nAlways."));
  const auto set = std::dynamic_pointer_cast<variants::SetAgentInstructionsTransform>(
      variants::transform_of(apply[1]));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->instructions, Value("New prompt."));
  const auto handoffs =
      std::dynamic_pointer_cast<variants::SetHandoffsTransform>(variants::transform_of(apply[2]));
  ASSERT_NE(handoffs, nullptr);
  EXPECT_EQ(handoffs->handoff_agent_attrs, Value(List{"billing"}));
  const auto inject =
      std::dynamic_pointer_cast<variants::InjectKwargTransform>(variants::transform_of(apply[3]));
  ASSERT_NE(inject, nullptr);
  EXPECT_EQ(inject->value, Value(Map{{"region", "eu"}}));
  EXPECT_NE(std::dynamic_pointer_cast<variants::AddToSessionlessTransform>(
                variants::transform_of(apply[4])),
            nullptr);
}

TEST(LoadScenarioTest, DefaultsAndWhichTurnSourceWins) {
  ScenarioFolder folder;
  // Inline turns win: the CSV is not opened and csv_filter is not read, even for empty turns.
  const Scenario scenario = folder.load(
      "name: n\nclient: c\nvariants: [x]\nturns: []\ncsv_source: missing.csv\ncsv_filter: 5\n"
      "report: {markdown_path: ''}\n");
  EXPECT_TRUE(scenario.turns.empty());
  // If fail_on is absent, it defaults to the single check sender_mismatch. An empty markdown_path
  // gives no report path.
  EXPECT_EQ(scenario.fail_on, Value(List{"sender_mismatch"}));
  EXPECT_EQ(scenario.description, Value(""));
  EXPECT_EQ(scenario.report_markdown_path, std::nullopt);
  // A variant that is plain text and has no apply passes through as loaded.
  EXPECT_EQ(scenario.variants, List{"x"});

  // A present but empty name loads as none rather than failing the required-key check.
  const Scenario nulls = folder.load("name:\nclient: c\nvariants: [{}]\nturns: []\n");
  EXPECT_TRUE(nulls.name.is_none());
  // An absolute markdown_path is kept as it is.
  EXPECT_EQ(
      folder
          .load(
              "name: n\nclient: c\nvariants: [{}]\nturns: []\nreport: {markdown_path: /abs/r.md}\n")
          .report_markdown_path,
      fs::path("/abs/r.md"));
}

TEST(LoadScenarioTest, QuotedFilterValueWorksWhereAnUnquotedNumberFails) {
  ScenarioFolder folder;
  // The rows are out of order: "12;2;second" comes before "12;1;first". Sorting by interaction
  // puts "first" first, and row 3 is filtered out.
  folder.write("cases.csv",
               std::string(kCsvHeader) + "12;2;second;;Billing\n12;1;first;Triage;\n3;1;x;y;\n");
  const std::string head = "name: n\nclient: c\nvariants: [{}]\ncsv_source: cases.csv\n";
  const Scenario scenario = folder.load(head + "csv_filter: {value: \"12\"}\n");
  ASSERT_EQ(scenario.turns.size(), 2u);
  EXPECT_EQ(scenario.turns[0].user, Value("first"));
  EXPECT_EQ(scenario.turns[0].interaction, 1);
  // Agent_to is empty in the "second" row, so the sender falls back to Agent_From, Billing.
  EXPECT_EQ(scenario.turns[1].expected_sender, Value("Billing"));
  // Unquoted 12 is parsed as an integer, and the filter value must be text.
  const auto [kind, message] = failure_of([&] { folder.load(head + "csv_filter: {value: 12}\n"); });
  EXPECT_EQ(kind, "TypeError");
  EXPECT_NE(message.find("value"), std::string::npos);
}

TEST(LoadScenarioTest, CsvSourceExpandsEnvironmentVariablesOnly) {
  ScenarioFolder folder;
  TempDir data;
  data.write("cases.csv", std::string(kCsvHeader) + "A;1;from env;X;\n");
  // A folder literally named "$DATA_DIR" under the scenario folder, for the unset case.
  folder.write("$DATA_DIR/cases.csv", std::string(kCsvHeader) + "A;1;literal;X;\n");
  folder.write("${DATA_DIR}x/cases.csv", std::string(kCsvHeader) + "A;1;braced literal;X;\n");
  // The source is single-quoted in the YAML, so the $ and braces reach the loader as literal text.
  const auto user_of = [&](const std::string& source) {
    return folder
        .load("name: n\nclient: c\nvariants: [{}]\ncsv_source: '" + source +
              "'\ncsv_filter: {value: A}\n")
        .turns.at(0)
        .user;
  };
  {
    const env::ScopedOverride set("DATA_DIR", data.path().string());
    // When DATA_DIR is set, both $DATA_DIR and ${DATA_DIR} expand to the other temporary folder.
    EXPECT_EQ(user_of("$DATA_DIR/cases.csv"), Value("from env"));
    EXPECT_EQ(user_of("${DATA_DIR}/cases.csv"), Value("from env"));
  }
  const env::ScopedOverride unset("DATA_DIR", std::nullopt);
  // When the variable is unset, the text is left unchanged and resolved under the scenario folder.
  // The folders literally named that way are then read.
  EXPECT_EQ(user_of("$DATA_DIR/cases.csv"), Value("literal"));
  EXPECT_EQ(user_of("${DATA_DIR}x/cases.csv"), Value("braced literal"));
  // An absolute path ignores the scenario folder, and its "/./" part does not stop it from being
  // found.
  EXPECT_EQ(user_of(data.path().string() + "/./cases.csv"), Value("from env"));
}

TEST(LoadScenarioTest, RelativePathsFollowTheScenarioFolderOrTheWorkingDirectory) {
  ScenarioFolder folder;
  folder.write("sub/s.yaml", "name: n\nclient: c\nvariants: [{}]\nturns: []\n");
  folder.write("prompt.txt", "from the working directory");
  const ScopedWorkingDir cwd(folder.path());
  // A relative scenario path is resolved against the working directory and normalised:
  // "sub/../sub/s.yaml" becomes root/sub/s.yaml.
  EXPECT_EQ(load_scenario("sub/../sub/s.yaml").source_path, folder.root() / "sub/s.yaml");

  // Called directly, outside a scenario load, the relative instructions_from_file is read from the
  // working directory. That is why prompt.txt sits at the folder root.
  const List built = _materialize_transforms(List{Map{{"type", "set_agent_instructions"},
                                                      {"agent_attr", "a"},
                                                      {"instructions_from_file", "prompt.txt"}}});
  const auto set = std::dynamic_pointer_cast<variants::SetAgentInstructionsTransform>(
      variants::transform_of(built.at(0)));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->instructions, Value("from the working directory"));
  // The transforms must be given as a list; a map fails with TypeError.
  EXPECT_THROW(_materialize_transforms(Map{}), TypeError);
  // A text that is not for this type's fields ends in the constructor's type error.
  EXPECT_THROW(_materialize_transforms(List{Map{{"type", "set_handoffs"},
                                                {"agent_attr", "a"},
                                                {"handoff_agent_attrs", List{}},
                                                {"instructions_from_file", "prompt.txt"}}}),
               TypeError);
}

// ---------------------------------------------------------------------------------------------
// YAML scalars

TEST(ParseYamlTest, PlainScalarsResolveAsYaml11AndQuotedOnesStayText) {
  // Plain scalars follow YAML 1.1. 017 is octal (15) and 0b101 is 5. 1:30 is base 60, 1*60+30 =
  // 90, and -1:00:01 is -(3600+0+1) = -3601. 09 is not valid octal and stays text, 0o14 is YAML
  // 1.2 syntax and stays text, 1e5 lacks a dot and stays text, and mixed-case yES is not a
  // boolean.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"12", 12},
      {"'12'", "12"},
      {"\"12\"", "12"},
      {"+12", 12},
      {"-0", 0},
      {"0x1F", 31},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"1:30", 90},
      {"-1:00:01", -3601},
      {"09", "09"},
      {"0o14", "0o14"},
      {"1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1.0e+3", 1000.0},
      {"1:30.5", 90.5},
      {"1e5", "1e5"},
      {".inf", INFINITY},
      {"-.Inf", -INFINITY},
      {"yes", true},
      {"No", false},
      {"ON", true},
      {"off", false},
      {"y", true},
      {"N", false},
      {"True", true},
      {"FALSE", false},
      {"yES", "yES"},
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"'~'", "~"},
      {"!!str 12", "12"},
      {"!!int '0x10'", 16},
      {"!!float '2'", 2.0},
      {"!!null ''", Value()},
      {"|\n  a\n", "a\n"},
      {"2024-01-31x", "2024-01-31x"},
  };
  for (const auto& [yaml, expected] : cases) {
    SCOPED_TRACE(yaml);
    // Each scalar is parsed as the value of key v, so the scalar is resolved in mapping-value
    // position.
    EXPECT_EQ(parse_yaml("v: " + yaml + "\n").as_map().at("v"), expected);
  }
  // NaN never equals itself, so it is checked with isnan rather than in the table.
  EXPECT_TRUE(std::isnan(parse_yaml(".nan").as_real()));
  for (const std::string date :
       {"2024-01-31", "2024-1-5 10:00:00", "2001-12-14t21:59:43.10-05:00"}) {
    const Value value = parse_yaml(date);
    // Timestamps stay objects that keep their source text, and yaml_plain_text gives that text
    // back unchanged.
    ASSERT_TRUE(value.holds<YamlTimestamp>()) << date;
    EXPECT_EQ(value.as_object<YamlTimestamp>()->text, date);
    EXPECT_EQ(yaml_plain_text(value), date);
  }
  // These must throw rather than fall back to text: an impossible date, tagged values that do not
  // fit their tag, an unknown tag, an integer beyond 64 bits, a tag on the wrong node kind, and a
  // sequence used as a key.
  for (const std::string bad : {"2024-02-30", "!!int abc", "!!bool maybe", "!custom x",
                                "99999999999999999999", "!!map [1]", "? [a]\n: b\n"}) {
    EXPECT_THROW(parse_yaml(bad), YamlSyntaxError) << bad;
  }
  EXPECT_EQ(parse_yaml("!!binary aGVsbG8=").as_object<YamlBinary>()->bytes, "hello");
  EXPECT_TRUE(parse_yaml("").is_none());
}

TEST(ParseYamlTest, KeysMergesAndCollections) {
  // Keys are turned into text the way the values would print: true becomes "True" and ~ becomes
  // "None". For a repeated key, the later value replaces the earlier one.
  EXPECT_EQ(parse_yaml("12: a\ntrue: b\n~: c\nk: 1\nk: 2\n"),
            Value(Map{{"12", "a"}, {"True", "b"}, {"None", "c"}, {"k", 2}}));
  // The earlier merged map wins over the later one, explicit keys over both. ("y" would be a
  // boolean key.)
  EXPECT_EQ(parse_yaml("base: &b {a: 1, b: 2}\nother: &o {b: 3, c: 4}\n"
                       "m: {<<: [*b, *o], c: 5}\n")
                .as_map()
                .at("m"),
            Value(Map{{"a", 1}, {"b", 2}, {"c", 5}}));
  // !!omap loads as a list of [key, value] pairs. !!set loads as a map whose values are none. An
  // alias yields the anchored value again.
  EXPECT_EQ(parse_yaml("!!omap [{a: 1}, {b: 2}]"), Value(List{List{"a", 1}, List{"b", 2}}));
  EXPECT_EQ(parse_yaml("!!set {a, b}"), Value(Map{{"a", Value()}, {"b", Value()}}));
  EXPECT_EQ(parse_yaml("a: &x [1]\nb: *x\n"), Value(Map{{"a", List{1}}, {"b", List{1}}}));
}

// ---------------------------------------------------------------------------------------------
// Turns from a test-case CSV

// The turns as "interaction|user|sender" lines.
std::vector<std::string> turns_of(const TempDir& dir, const std::string& csv,
                                  const std::string& value, const std::string& column = "ID") {
  // Each turn is formatted as "interaction|user|sender", with -999 standing for an absent
  // interaction.
  std::vector<std::string> out;
  // Every call rewrites t.csv, so each case reads only its own text.
  for (const Turn& turn : _load_turns_from_csv(dir.write("t.csv", csv), column, value)) {
    out.push_back(std::to_string(turn.interaction.value_or(-999)) + "|" + turn.user.as_text() +
                  "|" + turn.expected_sender.as_text());
  }
  return out;
}

TEST(LoadTurnsFromCsvTest, DialectSelectionAndOrder) {
  TempDir dir;
  const std::string h = kCsvHeader;
  struct Case {
    std::string label;
    std::string csv;
    std::string value;
    std::vector<std::string> turns;
    std::string column = "ID";
  };
  // The ID cell is trimmed and then compared exactly with the value: " 7 " matches "7", while "07"
  // and "7.0" do not. The value itself is not trimmed, so " 7" matches nothing. A header without
  // the filter column reads every row's filter cell as empty.
  const std::vector<Case> cases = {
      {"cell trimmed, value exact",
       h + "7;1;a;X;\n 7 ;2;b;X;\n07;3;c;X;\n7.0;4;d;X;\n7 a;5;e;X;\n",
       "7",
       {"1|a|X", "2|b|X"}},
      {"value not trimmed", h + "7;1;a;X;\n", " 7", {}},
      {"empty value matches empty, blank and missing cells",
       h + ";1;a;X;\n  ;2;b;X;\n7;3;c;X\n",
       "",
       {"1|a|X", "2|b|X"}},
      {"missing filter column: every row is empty",
       "Interaction;User_message\n1;a\n2;b\n",
       "",
       {"1|a|", "2|b|"}},
      {"missing filter column: nothing else matches", "Interaction;User_message\n1;a\n", "7", {}},
      {"header is not trimmed", " ID;Interaction;User_message\n7;1;a\n", "7", {}},
      {"byte-order mark dropped", "\xEF\xBB\xBF" + h + "7;1;a;X;\n", "7", {"1|a|X"}},
      {"interaction parse",
       h + "7;;empty;X;\n7; 3 ;spaced;X;\n7;-1;neg;X;\n7;+4;plus;X;\n7;1_0;under;X;\n"
           "7;007;zeros;X;\n7;2.5;real;X;\n7;abc;word;X;\n7;1__0;double;X;\n7;_1;lead;X;\n"
           "7;3a;tail;X;\n7; ;blank;X;\n7\n",
       "7",
       {"-1|neg|X", "0|empty|X", "0||", "3|spaced|X", "4|plus|X", "7|zeros|X", "10|under|X"}},
      {"stable sort",
       h + "7;3;c;X;\n7;1;a;X;\n7;2;b1;X;\n7;2;b2;X;\n",
       "7",
       {"1|a|X", "2|b1|X", "2|b2|X", "3|c|X"}},
      {"sender fallback",
       h + "7;1;a;Billing;Triage\n7;2;b;; Triage \n7;3;c;   ;Triage\n7;4;d;;\n",
       "7",
       {"1|a|Billing", "2|b|Triage", "3|c|", "4|d|"}},
      {"quoting and line ends",
       h + "7;1;\"  multi\r\nline; \"\"quoted\"\"  \";X;\r7;2;say \"hi\";X;\r\n\n7;3;\"a\"b;X;\n",
       "7",
       {"1|multi\nline; \"quoted\"|X", "2|say \"hi\"|X", "3|ab|X"}},
      {"duplicate header: later column wins",
       "ID;User_message;User_message\n7;first;second\n",
       "7",
       {"0|second|"}},
      {"short rows and extra cells", h + "7;1\n7;2;b;X;;extra;cells\n", "7", {"1||", "2|b|X"}},
      {"unterminated quote runs to the end",
       h + "7;1;\"open;X;\n7;2;b;X;\n",
       "7",
       {"1|open;X;\n7;2;b;X;|"}},
      {"empty file", "", "", {}},
      {"header only", h, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(turns_of(dir, c.csv, c.value, c.column), c.turns);
  }
}

TEST(LoadTurnsFromCsvTest, Failures) {
  TempDir dir;
  const fs::path csv = dir.write("t.csv", kCsvHeader);
  // The column must be given as text. An integer column is rejected before anything else happens.
  EXPECT_EQ(
      failure_of([&] { _load_turns_from_csv(csv, 1, "7"); }),
      std::make_pair(std::string("TypeError"), std::string("column must be text, not integer")));
  // A none value is rejected before the file is opened, so the absent path is never reached.
  EXPECT_EQ(
      failure_of([&] { _load_turns_from_csv(dir.path() / "absent.csv", "ID", Value()); }).first,
      "TypeError");  // before the file is opened
  EXPECT_EQ(failure_of([&] { _load_turns_from_csv(dir.path() / "absent.csv", "ID", "7"); }).first,
            "FileNotFoundError");
  // A directory given as the CSV path fails with OSError.
  EXPECT_EQ(failure_of([&] { _load_turns_from_csv(dir.path(), "ID", "7"); }).first, "OSError");
  // The byte 0xE9 on its own is not valid UTF-8, so reading the file must fail with DecodeError.
  const fs::path bad = dir.write("bad.csv", std::string(kCsvHeader) + "7;1;caf\xe9;X;\n");
  EXPECT_EQ(failure_of([&] { _load_turns_from_csv(bad, "ID", "7"); }).first, "DecodeError");
}

}  // namespace
}  // namespace veltrix_tester::sandbox::scenarios
