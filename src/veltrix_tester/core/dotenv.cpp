/*
 * Parses text in .env form line by line into key and value entries, then loads them into the
 * process environment. parse keeps a map of keys already read, so ${NAME} in double-quoted and
 * bare values can use earlier lines when the lookup (by default the environment) has no value.
 * Malformed lines, and values past the size limits, are recorded as skipped lines. load reads the
 * file, logs skipped lines and ignored keys, folds repeated keys to their last value in
 * first-appearance order, and passes them to env::set_absent. find_upward and load_nearest look
 * for kFileName in a folder and each of its ancestors.
 */
#include "veltrix_tester/core/dotenv.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/env_bulk.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::dotenv {
namespace {

// Thrown while a line is read when its value would grow past kMaxValueBytes, or the file's
// values together past kMaxTotalBytes; the line is then skipped as malformed.
struct TooLong {};

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// A key starts with a letter or underscore and may go on with digits, so API_2 is a key and 2X is
// not.
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

void skip_blanks(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && is_blank_char(line[pos])) ++pos;
}

// Resolves ${VAR}: the outside lookup first, then the file's earlier keys, else empty.
class Expander {
 public:
  Expander(const Lookup& lookup, const std::map<std::string, std::string>& earlier)
      : lookup_(lookup), earlier_(earlier) {}

  std::string value_of(const std::string& name) const {
    // The outside lookup wins even over a key set earlier in this file, and a name found in
    // neither expands to empty text.
    if (auto outside = lookup_(name)) return *outside;
    auto it = earlier_.find(name);
    return it == earlier_.end() ? std::string() : it->second;
  }

  // When `text` at `pos` starts a complete ${NAME}, appends its value, moves `pos` past it
  // and returns true; otherwise changes nothing. Throws TooLong rather than let `out` pass
  // kMaxValueBytes.
  bool try_expand(std::string_view text, std::size_t& pos, std::string& out) const {
    // Anything other than "${", a valid name and "}" is left as it is, so "${2x}" or an unclosed
    // "${A" stays literal.
    if (text.compare(pos, 2, "${") != 0) return false;
    std::size_t end = pos + 2;
    if (end >= text.size() || !is_key_start(text[end])) return false;
    while (end < text.size() && is_key_char(text[end])) ++end;
    if (end >= text.size() || text[end] != '}') return false;
    const std::string value = value_of(std::string(text.substr(pos + 2, end - pos - 2)));
    // Checked before appending, so out never grows past kMaxValueBytes.
    if (out.size() + value.size() > kMaxValueBytes) throw TooLong{};
    out += value;
    pos = end + 1;
    return true;
  }

 private:
  // Both are references, so the Expander must not outlive the lookup and the map; parse keeps all
  // three in one scope.
  const Lookup& lookup_;
  const std::map<std::string, std::string>& earlier_;
};

// True when only blanks, optionally followed by a "#" comment, remain from `pos`.
bool only_comment_remains(std::string_view line, std::size_t pos) {
  skip_blanks(line, pos);
  return pos >= line.size() || line[pos] == '#';
}

// Parses one line. Returns nullopt for a malformed line; sets `is_setting` to false for a
// blank or comment line.
std::optional<Entry> parse_line(std::string_view line, const Expander& expander, bool& is_setting) {
  is_setting = false;
  std::size_t pos = 0;
  skip_blanks(line, pos);
  if (pos >= line.size() || line[pos] == '#') return std::nullopt;
  is_setting = true;

  // "export" counts as a prefix only when a blank follows it, so export=1 and exporter=1 are read
  // as ordinary keys.
  if (line.compare(pos, 6, "export") == 0 && pos + 6 < line.size() &&
      is_blank_char(line[pos + 6])) {
    pos += 6;
    skip_blanks(line, pos);
  }
  if (pos >= line.size() || !is_key_start(line[pos])) return std::nullopt;
  const std::size_t key_start = pos;
  while (pos < line.size() && is_key_char(line[pos])) ++pos;
  Entry entry{.key = std::string(line.substr(key_start, pos - key_start)), .value = {}};
  skip_blanks(line, pos);
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;
  ++pos;
  skip_blanks(line, pos);
  // Nothing after "=" gives an empty value.
  if (pos >= line.size()) return entry;

  const char opening = line[pos];
  if (opening == '\'') {
    // Single quotes take the text as written, with no escapes and no expansion; the first quote
    // after the opening one closes the value.
    const std::size_t close = line.find('\'', pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (!only_comment_remains(line, close + 1)) return std::nullopt;
    entry.value = std::string(line.substr(pos + 1, close - pos - 1));
    return entry;
  }
  if (opening == '"') {
    ++pos;
    while (true) {
      if (pos >= line.size()) return std::nullopt;  // no closing quote
      const char c = line[pos];
      if (c == '"') break;
      if (c == '\\' && pos + 1 < line.size()) {
        const char next = line[pos + 1];
        if (next == 'n' || next == 't' || next == '"' || next == '\\') {
          entry.value += next == 'n' ? '\n' : next == 't' ? '\t' : next;
          pos += 2;
          continue;
        }
      }
      if (expander.try_expand(line, pos, entry.value)) continue;
      entry.value += c;
      ++pos;
    }
    // After the closing quote, only blanks or a comment may follow; anything else makes the line
    // malformed.
    if (!only_comment_remains(line, pos + 1)) return std::nullopt;
    return entry;
  }

  // Bare value: up to a "#" that follows a blank, trailing blanks dropped.
  std::size_t end = pos;
  while (end < line.size() && !(line[end] == '#' && is_blank_char(line[end - 1]))) ++end;
  // The scan above stops only at a "#" that comes after a blank, so in a#b the "#" stays part of
  // the value.
  std::string_view raw = line.substr(pos, end - pos);
  while (!raw.empty() && is_blank_char(raw.back())) raw.remove_suffix(1);
  for (std::size_t i = 0; i < raw.size();) {
    if (expander.try_expand(raw, i, entry.value)) continue;
    entry.value += raw[i++];
  }
  return entry;
}

std::optional<std::string> environment_lookup(const std::string& name) { return env::get(name); }

}  // namespace

ParseResult parse(std::string_view text, const Lookup& lookup) {
  // With no lookup given, names are resolved against the process environment.
  const Lookup& outside = lookup ? lookup : Lookup(environment_lookup);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  ParseResult result;
  std::map<std::string, std::string> earlier;
  const Expander expander(outside, earlier);
  std::size_t total_bytes = 0;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // The test uses <= so that text ending in "\n" still yields a final empty line, and empty text
  // yields one blank line. The break further down ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR before the LF is dropped, so CR LF files read the same as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;

    bool is_setting = false;
    std::optional<Entry> entry;
    try {
      entry = parse_line(line, expander, is_setting);
      if (entry && (entry->value.size() > kMaxValueBytes ||
                    entry->value.size() > kMaxTotalBytes - total_bytes)) {
        throw TooLong{};
      }
    } catch (const TooLong&) {
      entry.reset();
      // A value that is too long counts as a malformed setting line, so it is reported as skipped
      // and never stored.
      is_setting = true;
    }
    if (entry) {
      total_bytes += entry->value.size();
      // Later lines see this value through the Expander, and a repeated key overwrites the earlier
      // value.
      earlier[entry->key] = entry->value;
      result.entries.push_back(std::move(*entry));
      result.entry_lines.push_back(line_number);
    } else if (is_setting) {
      result.skipped_lines.push_back(line_number);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return result;
}

std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start) {
  std::error_code error;
  // The absolute, normalised path has no ".." parts, so walking up visits each ancestor once. The
  // walk stops at the root, whose parent path is the root itself.
  std::filesystem::path folder = std::filesystem::absolute(start, error);
  if (error) return std::nullopt;
  folder = folder.lexically_normal();
  while (true) {
    const std::filesystem::path candidate = folder / kFileName;
    // Only a regular file counts. The error_code form gives false on error, so a folder that
    // cannot be checked is passed over.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    const std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = parent;
  }
}

std::vector<std::string> load(const std::filesystem::path& file,
                              std::span<const std::string_view> ignored) {
  std::ifstream in(file, std::ios::binary);
  // Both a failed open and a failed read become a FileSystemError that names the file.
  if (!in) throw FileSystemError("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw FileSystemError("cannot read " + file.string());

  const ParseResult parsed = parse(content.str());
  const auto& logger = logging::get_logger("veltrix_tester.dotenv");
  for (std::size_t line : parsed.skipped_lines) {
    logger.warning("Skipped malformed line %d of %s", line, file);
  }

  // The last value of a repeated key wins; keys keep the order of their first appearance.
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  std::set<std::string> warned;
  for (std::size_t i = 0; i < parsed.entries.size(); ++i) {
    const Entry& entry = parsed.entries[i];
    // Ignored keys are dropped with one warning per key, naming the line where that key first
    // appears.
    if (std::find(ignored.begin(), ignored.end(), entry.key) != ignored.end()) {
      if (warned.insert(entry.key).second) {
        logger.warning(
            "%s on line %d of %s is ignored: it can only come from the environment the program "
            "was started with",
            entry.key, parsed.entry_lines[i], file);
      }
      continue;
    }
    // A key is placed in order only the first time it is seen; later values replace the earlier
    // one without moving it.
    if (values.find(entry.key) == values.end()) order.push_back(entry.key);
    values[entry.key] = entry.value;
  }
  std::vector<std::pair<std::string, std::string>> settings;
  settings.reserve(order.size());
  for (const std::string& key : order) settings.emplace_back(key, std::move(values[key]));
  return env::set_absent(settings);
}

std::optional<std::filesystem::path> load_nearest(
    const std::optional<std::filesystem::path>& start) {
  std::error_code error;
  // With no start given, the search begins at the current folder. If that folder cannot be found,
  // the result is nullopt instead of an exception.
  const std::filesystem::path from = start ? *start : std::filesystem::current_path(error);
  if (error) return std::nullopt;
  auto file = find_upward(from);
  // The keys that load returns are not used here; callers get only the path that was found.
  if (file) load(*file);
  return file;
}

}  // namespace veltrix_tester::dotenv
