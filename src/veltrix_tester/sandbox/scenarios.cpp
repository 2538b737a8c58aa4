/*
 * Loads a scenario file into a Scenario. load_scenario resolves the path, parses the file with
 * parse_yaml and checks the required keys name, client and variants. It then replaces each
 * variant's apply list with built transforms through _materialize_transforms, takes turns either
 * inline or from a CSV file, and reads the optional report path. Relative paths inside the file
 * are resolved against the scenario's folder, and a CSV source may use $NAME or ${NAME}
 * environment variables. Missing or invalid content raises ScenarioValidationError, and a value of
 * the wrong kind raises TypeError or AttributeError.
 */
#include "veltrix_tester/sandbox/scenarios.h"

#include <system_error>
#include <utility>

#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/sandbox/text_file.h"

namespace veltrix_tester::sandbox::scenarios {
namespace {

namespace fs = std::filesystem;
using modules::List;
using modules::Map;
using modules::Value;

// The absolute form of `path` (against the working directory) with symbolic links, "." and ".."
// resolved; the path need not exist.
fs::path resolve(const fs::path& path) {
  // Falls back one step at a time: if absolute fails, the path is used as given; if canonicalizing
  // fails, the result is only normalized lexically, so symbolic links then stay unresolved.
  std::error_code code;
  fs::path absolute = fs::absolute(path, code);
  if (code) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, code);
  if (code) return absolute.lexically_normal();
  return resolved;
}

bool path_exists(const fs::path& path) {
  std::error_code code;
  return fs::exists(path, code);
}

// Whether `container` holds `key`: a key of a map, an item of a list, a substring of a text.
// TypeError for a value of another kind.
bool contains(const Value& container, std::string_view key) {
  switch (container.kind()) {
    case Value::Kind::kMap:
      return container.as_map().contains(key);
    case Value::Kind::kList:
      for (const Value& item : container.as_list()) {
        if (item == Value(key)) return true;
      }
      return false;
    case Value::Kind::kText:
      // A text matches any substring, so "names" contains "name".
      return container.as_text().find(key) != std::string::npos;
    default:
      throw TypeError("argument of type " + container.description() + " is not iterable");
  }
}

// The entry `key` of a map; TypeError when `container` is not a map.
const Value& entry(const Value& container, std::string_view key) {
  if (!container.is_map()) {
    throw TypeError(container.description() + " indices must be integers, not text");
  }
  return container.as_map().at(key);
}

// A mapping read with defaults: absent counts as empty; anything but a map is an
// AttributeError, as looking a key up in it would be.
const Map& optional_mapping(const Map& root, std::string_view key, const Map& empty) {
  // The caller supplies `empty` so that the returned reference outlives this call. A key that is
  // present with a null value is not a map and throws, so "report: ~" is an AttributeError.
  const Value* found = root.find(key);
  if (found == nullptr) return empty;
  if (!found->is_map()) {
    throw AttributeError(found->description() + " has no attribute 'get' (" + std::string(key) +
                         ")");
  }
  return found->as_map();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces $NAME and ${NAME} by the value of a set environment variable; everything else stays
// as written.
std::string expand_variables(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t dollar = text.find('$', pos);
    if (dollar == std::string_view::npos) break;
    out.append(text.substr(pos, dollar - pos));
    std::size_t end = dollar + 1;
    std::string name;
    // ${NAME} takes everything up to the next "}". With no "}", the "$" is copied alone and
    // scanning resumes right after it, so "${HOME" stays as written.
    if (end < text.size() && text[end] == '{') {
      const std::size_t close = text.find('}', end + 1);
      if (close != std::string_view::npos) {
        name = std::string(text.substr(end + 1, close - end - 1));
        end = close + 1;
      } else {
        end = dollar + 1;
      }
    } else {
      while (end < text.size() && is_name_char(text[end])) ++end;
      name = std::string(text.substr(dollar + 1, end - dollar - 1));
    }
    const std::optional<std::string> value =
        end > dollar + 1 ? env::get(name) : std::optional<std::string>();
    if (value.has_value()) {
      out += *value;
    } else {
      out.append(text.substr(dollar, end - dollar));  // unset, or a "$" that starts no name
    }
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Each turn keeps its user and expected_sender values as written, and the third Turn field is left
// empty.
std::vector<Turn> inline_turns(const Value& turns) {
  if (!turns.is_list()) {
    throw TypeError("turns must be a list of mappings, not " + turns.description());
  }
  std::vector<Turn> out;
  for (const Value& item : turns.as_list()) {
    if (!item.is_map()) {
      throw TypeError("a turn must be a mapping, not " + item.description());
    }
    Value user = item.as_map().at("user");
    Value expected_sender = item.as_map().at("expected_sender");
    out.push_back(Turn{std::move(user), std::move(expected_sender), std::nullopt});
  }
  return out;
}

std::vector<Turn> csv_turns(const Map& root, const fs::path& folder) {
  // yaml_plain_text lets a non-text csv_source serve as a path. Variables are expanded before the
  // path is resolved, and a relative path is taken against the scenario folder.
  const fs::path source(expand_variables(yaml_plain_text(root.at("csv_source"))));
  const fs::path csv_path = source.is_absolute() ? resolve(source) : resolve(folder / source);
  const Map empty;
  const Map& filter = optional_mapping(root, "csv_filter", empty);
  const Value* column_value = filter.find("column");
  // The column defaults to "ID". The value has no default, so a missing or null value is an error.
  const Value column = column_value != nullptr ? *column_value : Value("ID");
  const Value* filter_value = filter.find("value");
  if (filter_value == nullptr || filter_value->is_none()) {
    throw ScenarioValidationError("csv_filter.value is required when using csv_source");
  }
  std::vector<Turn> turns = _load_turns_from_csv(csv_path, column, *filter_value);
  // A filter that matches no rows is an error rather than a scenario without turns.
  if (turns.empty()) {
    throw ScenarioValidationError("No turns matched " + column.as_text() + "=" +
                                  filter_value->as_text() + " in " + csv_path.string());
  }
  return turns;
}

std::optional<fs::path> report_path(const Map& root, const fs::path& folder) {
  const Map empty;
  const Map& report = optional_mapping(root, "report", empty);
  const Value* markdown = report.find("markdown_path");
  // A missing, empty or otherwise falsy markdown_path means no report. A relative path is joined
  // to the scenario folder, while an absolute one replaces the folder in the join.
  if (markdown == nullptr || !markdown->truthy()) return std::nullopt;
  if (!markdown->is_text()) {
    throw TypeError("markdown_path must be a path (text), not " + markdown->description());
  }
  return resolve(folder / fs::path(markdown->as_text()));
}

}  // namespace

// Items that are not maps are skipped. Each map needs a text type that names a known transform
// class, and all of its other keys become the arguments for build.
List _materialize_transforms(const Value& applies, const std::optional<fs::path>& base_dir) {
  if (!applies.is_list()) {
    throw TypeError("applies must be a list, not " + applies.description());
  }
  List transforms;
  for (const Value& item : applies.as_list()) {
    if (!item.is_map()) continue;
    const Map& spec = item.as_map();
    const Value* type_entry = spec.find("type");
    const Value type = type_entry != nullptr ? *type_entry : Value();
    // A list or map type is a TypeError. Any other non-text type, or unknown text, is reported as
    // an unknown transform type.
    if (type.is_list() || type.is_map()) {
      throw TypeError("unhashable transform type: " + type.description());
    }
    const variants::TransformClass* transform_class =
        type.is_text() ? variants::find_transform_class(type.as_text()) : nullptr;
    if (transform_class == nullptr) {
      throw ScenarioValidationError(
          "Unknown variant transform type: " +
          (type.is_text() ? text::quoted_literal(type.as_text()) : yaml_plain_text(type)));
    }
    Map arguments;
    for (const auto& [key, value] : spec) {
      if (key != "type") arguments.set(key, value);
    }
    // instructions_from_file is removed from the arguments and replaced by the file's text, stored
    // under "instructions" for set_agent_instructions and under "suffix" for every other class. A
    // relative path is resolved against base_dir, or against the working directory when no
    // base_dir is given.
    if (const Value* file_entry = arguments.find("instructions_from_file")) {
      const Value file_value = *file_entry;
      arguments.erase("instructions_from_file");
      if (!file_value.is_text()) {
        throw TypeError("instructions_from_file must be a path (text), not " +
                        file_value.description());
      }
      fs::path file(file_value.as_text());
      if (!file.is_absolute()) {
        file = resolve((base_dir.has_value() ? *base_dir : fs::current_path()) / file);
      }
      if (!path_exists(file)) {
        throw ScenarioValidationError("instructions_from_file not found: " + file.string());
      }
      const std::string key =
          transform_class->type_key == "set_agent_instructions" ? "instructions" : "suffix";
      arguments.set(key, read_text_file(file));
    }
    transforms.push_back(variants::transform_value(transform_class->build(arguments)));
  }
  return transforms;
}

Scenario load_scenario(const fs::path& path) {
  const fs::path scenario_path = resolve(path);
  if (!path_exists(scenario_path)) {
    throw ScenarioValidationError("Scenario file not found: " + scenario_path.string());
  }
  const fs::path folder = scenario_path.parent_path();

  Value data = parse_yaml(read_text_file(scenario_path));
  // An empty or null document becomes an empty map, so the check below reports the first missing
  // key, "name".
  if (!data.truthy()) data = Map();

  for (const std::string_view key : {"name", "client", "variants"}) {
    // contains throws a TypeError when the top level is not a map, list or text.
    if (!contains(data, key)) {
      throw ScenarioValidationError("Missing required key: " + std::string(key));
    }
  }
  const Value& variants_value = entry(data, "variants");
  if (!variants_value.is_list() || variants_value.as_list().empty()) {
    throw ScenarioValidationError("variants must be a non-empty list");
  }
  // Reached only after entry has confirmed that data is a map. Variants are edited in place, so
  // each apply list is already replaced by built transforms when the list is copied into the
  // scenario.
  Map& root = data.as_map();
  List& variants = root.find("variants")->as_list();
  for (Value& variant : variants) {
    // Variants without an apply key are kept as they are.
    if (!contains(variant, "apply")) continue;
    List transforms = _materialize_transforms(entry(variant, "apply"), folder);
    variant.as_map().set("apply", std::move(transforms));
  }

  std::vector<Turn> turns;
  // When both turns and csv_source are present, turns wins and the CSV file is never read.
  if (root.contains("turns")) {
    turns = inline_turns(root.at("turns"));
  } else if (root.contains("csv_source")) {
    turns = csv_turns(root, folder);
  } else {
    throw ScenarioValidationError("Either turns or csv_source must be provided");
  }

  Scenario scenario;
  scenario.report_markdown_path = report_path(root, folder);
  scenario.name = root.at("name");
  scenario.client = root.at("client");
  scenario.turns = std::move(turns);
  scenario.variants = variants;
  if (const Value* fail_on = root.find("fail_on")) scenario.fail_on = *fail_on;
  if (const Value* description = root.find("description")) scenario.description = *description;
  scenario.source_path = scenario_path;
  return scenario;
}

}  // namespace veltrix_tester::sandbox::scenarios
