// The `.env` reader: parses a file of KEY=VALUE settings, finds the nearest ".env" above a
// folder, and loads it into the process environment without replacing what is already set.
//
// Syntax, one setting per line:
//   KEY=value                bare value: blanks around it dropped; " #" starts a comment
//   export KEY=value         the "export " prefix is accepted and ignored
//   KEY='literal ${X} \n'    single quotes: taken exactly as written, no escapes, no expansion
//   KEY="a\tb \"q\" ${X}"    double quotes: escapes \n \t \" \\ and ${VAR} expansion
//   KEY=                     empty value
//   # comment                whole-line comment; blank lines are ignored
// Keys are [A-Za-z_][A-Za-z0-9_]*; blanks may surround "=". After a closing quote only blanks
// and a "#" comment may follow. ${VAR} (in bare and double-quoted values) is replaced by VAR's
// value in the process environment, else by the value of an earlier key of the same file, else
// by the empty text; an unterminated "${" stays as written. A value ends at the end of its
// line. A line that does not follow this syntax is skipped (its number is reported) and the
// rest of the file is still read. So is a line whose value, expanded, would be longer than
// kMaxValueBytes, or would bring the values of the file together past kMaxTotalBytes: values
// that refer to earlier ones (B=${A}${A}, C=${B}${B}, ...) cannot grow without bound. Reading
// and loading take time in proportion to the file and the values it yields. Lines may end in LF or
// CR LF; a leading UTF-8 byte-order mark is dropped.
//
// Parsing is pure and thread-safe. Loading writes the environment through core/env and is
// meant for start-up, before other threads exist.
#ifndef VELTRIX_TESTER_CORE_DOTENV_H_
#define VELTRIX_TESTER_CORE_DOTENV_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix_tester::dotenv {

// The file name searched for.
inline constexpr std::string_view kFileName = ".env";
// Longest value a line may give (1 MiB), and most that the values of one file may give together
// (16 MiB).
inline constexpr std::size_t kMaxValueBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxTotalBytes = std::size_t{16} << 20;

// One setting, in file order.
struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

// What a parse gives: the settings in file order (a repeated key appears each time), the
// 1-based line number of each setting, and the numbers of the lines that were skipped as
// malformed.
struct ParseResult {
  std::vector<Entry> entries;
  std::vector<std::size_t> entry_lines;  // entry_lines[i] is the line of entries[i]
  std::vector<std::size_t> skipped_lines;
};

// Resolves a variable for ${VAR} from outside the file: its value, or nullopt when unknown.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parses the text of a .env file. `lookup` is consulted first for ${VAR}; the file's earlier
// keys come second. By default `lookup` reads the process environment.
ParseResult parse(std::string_view text, const Lookup& lookup = {});

// The first regular file named ".env" in `start` or in one of its ancestors, nearest first,
// up to the root of the file system; nullopt when there is none. A relative `start` is taken
// from the working folder.
std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start);

// Reads and parses `file` and sets each of its keys that the environment does not already
// hold (an empty value counts as held); when a key repeats, its last value is the one used.
// Returns the names that were set, in file order. A file that cannot be read throws
// FileSystemError. Each malformed line is logged as a WARNING naming only the file and the
// line number (a value may be a secret, so it is never shown).
//
// Keys named in `ignored` are never set from the file, whatever the environment holds: the
// first line that sets one is logged as a WARNING naming the key, the line number and the file
// (not the value). Values of later lines may still refer to them with ${KEY}.
std::vector<std::string> load(const std::filesystem::path& file,
                              std::span<const std::string_view> ignored = {});

// Finds the nearest ".env" from `start` (the working folder by default) and loads it. Returns
// the file loaded, or nullopt when none was found; finding none is not an error.
std::optional<std::filesystem::path> load_nearest(
    const std::optional<std::filesystem::path>& start = std::nullopt);

}  // namespace veltrix_tester::dotenv

#endif  // VELTRIX_TESTER_CORE_DOTENV_H_
