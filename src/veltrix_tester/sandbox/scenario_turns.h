// Scenario turns: one user message of a sandbox conversation, and the reader that takes them
// from a test-case CSV.
//
// The reader has its own CSV dialect: UTF-8 decoded strictly (a leading byte-order mark is
// dropped), ";" between fields, a field that starts with '"' quoted (separators and line breaks
// inside belong to the cell, '""' is one '"'; text after the closing quote is appended to the
// cell), rows ending at LF, CR or CRLF (a line break inside a quoted cell becomes one LF), no
// escape character, spaces kept. The first row names the columns as written; a later column of
// the same name wins; short rows lack their trailing columns; cells beyond the header are
// ignored; empty lines are skipped; an unterminated quoted cell runs to the end of the file.
//
// Threads: pure functions over their arguments and the file; safe from any thread.
#ifndef VELTRIX_TESTER_SANDBOX_SCENARIO_TURNS_H_
#define VELTRIX_TESTER_SANDBOX_SCENARIO_TURNS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "veltrix_tester/core/modules_value.h"

namespace veltrix_tester::sandbox::scenarios {

// One turn. `user` and `expected_sender` hold text when read from a CSV; inline turns of a
// scenario file keep the values as the file gave them. `interaction` is set for every turn read
// from a CSV and none for inline turns.
struct Turn {
  modules::Value user;
  modules::Value expected_sender;
  std::optional<std::int64_t> interaction;
};

// The turns of the rows whose trimmed `column` cell equals `value` (absent cell: empty text),
// sorted stably by interaction number.
// Per row: "Interaction" (absent or empty: "0") parsed as a base-10 integer (white space around
// it, a leading "+" or "-", leading zeros and single underscores between digits accepted; a cell
// that does not parse, or lies outside the 64-bit range, drops its row); `user` is the trimmed
// "User_message" cell; `expected_sender` the "Agent_to" cell when present and not empty, else
// the "Agent_From" cell, trimmed after the choice (absent: empty text).
// TypeError naming `column` or `value` when it is not text, before the file is opened;
// FileNotFoundError when nothing is at `csv_path`, FileSystemError when it cannot be read;
// DecodingError for bytes that are not UTF-8.
std::vector<Turn> _load_turns_from_csv(const std::filesystem::path& csv_path,
                                       const modules::Value& column, const modules::Value& value);

}  // namespace veltrix_tester::sandbox::scenarios

#endif  // VELTRIX_TESTER_SANDBOX_SCENARIO_TURNS_H_
