// Scenario files: a YAML document naming a client, the turns to send and the variants to run
// them under, read and validated into a `Scenario` whose variants hold ready-built, unapplied
// transforms (variants.h).
//
// The YAML is read by scenario_yaml.h (safe, YAML 1.1 scalars).
//
// Threads: no shared state; every call reads its files afresh. Safe from any thread, apart from
// reading the environment and the working directory.
#ifndef VELTRIX_TESTER_SANDBOX_SCENARIOS_H_
#define VELTRIX_TESTER_SANDBOX_SCENARIOS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/modules_value.h"
#include "veltrix_tester/sandbox/scenario_turns.h"
#include "veltrix_tester/sandbox/scenario_yaml.h"
#include "veltrix_tester/sandbox/variants.h"

namespace veltrix_tester::sandbox::scenarios {

// A loaded scenario. Values that the file gives "as loaded" keep whatever kind YAML gave them.
struct Scenario {
  modules::Value name;
  modules::Value client;
  // File order for inline turns, by interaction number for turns read from a CSV.
  std::vector<Turn> turns;
  // The variant mappings in file order, as loaded; the "apply" entry of each (when present)
  // holds a modules::List of transform handles (variants::transform_value).
  modules::List variants;
  modules::Value fail_on = modules::List{"sender_mismatch"};
  modules::Value description = "";
  // Absolute path of the Markdown report, or none.
  std::optional<std::filesystem::path> report_markdown_path;
  // Absolute, resolved path of the scenario file it was loaded from.
  std::optional<std::filesystem::path> source_path;
};

// Loads and validates the scenario file at `path` (relative to the working directory; "~" is not
// expanded). Checks, in order, each failing with ScenarioValidationError:
//   "Scenario file not found: <resolved path>"
//   "Missing required key: <name|client|variants>"
//   "variants must be a non-empty list"
//   "Unknown variant transform type: <type in quoted literal form>"
//   "instructions_from_file not found: <path>"
//   "Either turns or csv_source must be provided"
//   "csv_filter.value is required when using csv_source"
//   "No turns matched <column>=<value> in <csv path>"
// Other failures propagate: FileSystemError (a folder, an unreadable file), DecodingError,
// YamlSyntaxError, TypeError, KeyError, AttributeError, the transform constructors' TypeError
// and the CSV reader's errors.
// Inline `turns` win over `csv_source`; `csv_source` expands $NAME and ${NAME} of set
// environment variables (others stay as written) and is anchored at the scenario's folder
// when relative; `report.markdown_path` likewise, without expansion.
Scenario load_scenario(const std::filesystem::path& path);

// Builds the transforms of one `apply` list, in order. `applies` must be a list (TypeError
// naming `applies` otherwise). Entries that are not maps are skipped. An `instructions_from_file`
// entry is read (relative: from `base_dir`, or the working directory when none) and its text
// replaces the "instructions" argument of "set_agent_instructions" and the "suffix" argument of
// every other type. Returns the transform handles.
modules::List _materialize_transforms(const modules::Value& applies,
                                      const std::optional<std::filesystem::path>& base_dir = {});

}  // namespace veltrix_tester::sandbox::scenarios

#endif  // VELTRIX_TESTER_SANDBOX_SCENARIOS_H_
