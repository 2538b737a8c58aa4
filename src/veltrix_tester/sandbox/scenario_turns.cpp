#include "veltrix_tester/sandbox/scenario_turns.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/sandbox/text_file.h"

namespace veltrix_tester::sandbox::scenarios {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads the row that starts at `pos` into `row` and moves `pos` past it; false at the end of
// `content` (newlines already LF only). A line with no fields at all gives an empty row.
bool next_row(std::string_view content, std::size_t& pos, std::vector<std::string>& row) {
  row.clear();
  const std::size_t size = content.size();
  if (pos >= size) return false;
  if (content[pos] == '\n') {
    ++pos;
    return true;
  }
  std::string field;
  while (true) {
    field.clear();
    if (pos < size && content[pos] == '"') {
      ++pos;
      while (pos < size) {  // inside quotes
        const char c = content[pos++];
        if (c != '"') {
          field += c;
        } else if (pos < size && content[pos] == '"') {
          field += '"';
          ++pos;
        } else {
          break;  // the closing quote; what follows up to the separator joins the cell
        }
      }
    }
    while (pos < size && content[pos] != ';' && content[pos] != '\n') field += content[pos++];
    row.push_back(field);
    if (pos < size && content[pos] == ';') {
      ++pos;
      continue;
    }
    if (pos < size) ++pos;  // the line feed
    return true;
  }
}

// A base-10 integer as the test-case reader takes it: white space around it, a sign, leading
// zeros and single underscores between digits.
std::optional<std::int64_t> parse_interaction(std::string_view cell) {
  std::string_view body = text::trim(cell);
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '_' && i > 0 && i + 1 < body.size() && body[i - 1] != '_' &&
               body[i + 1] >= '0' && body[i + 1] <= '9') {
      continue;
    } else {
      return std::nullopt;
    }
  }
  if (negative) digits.insert(0, "-");
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

const std::string& require_text(const modules::Value& value, std::string_view name) {
  if (!value.is_text()) {
    throw TypeError(std::string(name) + " must be text, not " + value.description());
  }
  return value.as_text();
}

}  // namespace

std::vector<Turn> _load_turns_from_csv(const std::filesystem::path& csv_path,
                                       const modules::Value& column, const modules::Value& value) {
  const std::string& filter_column = require_text(column, "column");
  const std::string& filter_value = require_text(value, "value");

  std::string content = read_text_file(csv_path);
  // A byte-order mark is not part of the first column's name.
  std::string_view view = content;
  if (view.starts_with(kByteOrderMark)) view.remove_prefix(kByteOrderMark.size());

  // The header is the first row, even when that line is empty.
  std::size_t pos = 0;
  std::vector<std::string> header;
  if (!next_row(view, pos, header)) return {};

  // Column name -> index of the last header cell with that name.
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < header.size(); ++i) index[header[i]] = i;
  auto cell = [&index](const std::vector<std::string>& row,
                       std::string_view name) -> std::optional<std::string_view> {
    const auto found = index.find(name);
    if (found == index.end() || found->second >= row.size()) return std::nullopt;
    return std::string_view(row[found->second]);
  };
  auto non_empty = [](std::optional<std::string_view> text) {
    return text.has_value() && !text->empty();
  };

  std::vector<Turn> turns;
  std::vector<std::string> row;
  while (next_row(view, pos, row)) {
    if (row.empty()) continue;
    if (text::trim(cell(row, filter_column).value_or("")) != filter_value) continue;
    const auto interaction_cell = cell(row, "Interaction");
    const auto interaction =
        parse_interaction(non_empty(interaction_cell) ? *interaction_cell : "0");
    if (!interaction) continue;
    const std::string user(text::trim(cell(row, "User_message").value_or("")));
    std::string_view sender;
    if (non_empty(cell(row, "Agent_to"))) {
      sender = *cell(row, "Agent_to");
    } else if (non_empty(cell(row, "Agent_From"))) {
      sender = *cell(row, "Agent_From");
    }
    turns.push_back(Turn{user, std::string(text::trim(sender)), *interaction});
  }
  std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
    return a.interaction.value_or(0) < b.interaction.value_or(0);
  });
  return turns;
}

}  // namespace veltrix_tester::sandbox::scenarios
