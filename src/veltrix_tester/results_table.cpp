#include "veltrix_tester/results_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "veltrix_tester/core/csv.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::scorecard {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMaxRows = 0xFFFFFFFEu;

enum class CellKind { kMissing, kInteger, kReal, kBoolean, kText };

struct Cell {
  CellKind kind = CellKind::kText;
  std::int64_t integer = 0;
  double real = 0.0;
  bool boolean = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view value, std::string_view lower_word) {
  if (value.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// True when `body` (no sign) is a decimal number: digits with an optional fraction (at least
// one digit in all) and an optional exponent.
bool is_decimal_body(std::string_view body) {
  std::size_t pos = 0;
  std::size_t digits = 0;
  while (pos < body.size() && is_digit(body[pos])) ++pos, ++digits;
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    while (pos < body.size() && is_digit(body[pos])) ++pos, ++digits;
  }
  if (digits == 0) return false;
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
    std::size_t exponent_digits = 0;
    while (pos < body.size() && is_digit(body[pos])) ++pos, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return pos == body.size();
}

// Parses a decimal body already checked by is_decimal_body. Values beyond the range of a
// double become infinities, values below it zero.
double parse_decimal_body(std::string_view body) {
  double value = 0.0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    const std::size_t e = body.find_first_of("eE");
    const bool negative_exponent =
        e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    return negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return value;
}

Cell classify(std::string_view cell) {
  Cell out;
  if (cell.empty()) {
    out.kind = CellKind::kMissing;
    return out;
  }
  if (cell == "True" || cell == "False") {
    out.kind = CellKind::kBoolean;
    out.boolean = cell[0] == 'T';
    return out;
  }
  const bool negative = cell[0] == '-';
  const std::string_view body = (cell[0] == '-' || cell[0] == '+') ? cell.substr(1) : cell;
  if (body.empty()) return out;
  if (std::all_of(body.begin(), body.end(), is_digit)) {
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (result.ec == std::errc() && (magnitude <= kMax || (negative && magnitude == kMax + 1))) {
      out.kind = CellKind::kInteger;
      if (!negative) {
        out.integer = static_cast<std::int64_t>(magnitude);
      } else if (magnitude == kMax + 1) {
        out.integer = std::numeric_limits<std::int64_t>::min();
      } else {
        out.integer = -static_cast<std::int64_t>(magnitude);
      }
      return out;
    }
  }
  if (is_decimal_body(body)) {
    out.kind = CellKind::kReal;
    out.real = parse_decimal_body(body);
  } else if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    out.kind = CellKind::kReal;
    out.real = std::numeric_limits<double>::infinity();
  } else {
    return out;
  }
  if (negative) out.real = -out.real;
  return out;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view value) const noexcept {
    return std::hash<std::string_view>{}(value);
  }
};

std::string column_label(const Column& column) { return text::quoted_literal(column.name()); }

[[noreturn]] void throw_text_column(const Column& column) {
  throw TypeError("column " + column_label(column) + " holds text, not numbers");
}

// Calls `visit(row)` for each row of the selection.
template <typename Visit>
void for_rows(const Column& column, const Rows* rows, Visit&& visit) {
  if (rows == nullptr) {
    for (std::size_t row = 0; row < column.size(); ++row) visit(row);
  } else {
    for (const std::uint32_t row : *rows) visit(static_cast<std::size_t>(row));
  }
}

// Compensated (Neumaier) sum, so that long columns add up without drift.
class Sum {
 public:
  void add(double value) {
    const double t = sum_ + value;
    if (std::fabs(sum_) >= std::fabs(value)) {
      compensation_ += (sum_ - t) + value;
    } else {
      compensation_ += (value - t) + sum_;
    }
    sum_ = t;
  }
  double value() const {
    // An infinite term makes the compensation meaningless; the plain sum is then the answer.
    if (!std::isfinite(sum_)) return sum_;
    return sum_ + compensation_;
  }

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

}  // namespace

// Builds one column cell by cell, settling its type as the cells come.
class ColumnBuilder {
 public:
  ColumnBuilder(std::string name, bool force_text) {
    column_.name_ = std::move(name);
    if (force_text) {
      state_ = State::kText;
      column_.type_ = ColumnType::kText;
    }
  }

  // True when the column turned to text after numeric cells whose texts were not kept.
  bool needs_texts() const { return state_ == State::kPendingText; }

  void add(std::string_view cell) {
    switch (state_) {
      case State::kPendingText:
        return;
      case State::kText:
        column_.codes_.push_back(cell.empty() ? Column::kMissingCode : intern(cell));
        return;
      default:
        break;
    }
    const Cell value = classify(cell);
    switch (state_) {
      case State::kUndecided:
        add_first(value, cell);
        return;
      case State::kInteger:
        if (value.kind == CellKind::kInteger) {
          column_.integers_.push_back(value.integer);
        } else if (value.kind == CellKind::kMissing || value.kind == CellKind::kReal) {
          integers_to_reals();
          column_.reals_.push_back(value.kind == CellKind::kMissing ? kNaN : value.real);
        } else {
          become_pending_text();
        }
        return;
      case State::kReal:
        if (value.kind == CellKind::kMissing) {
          column_.reals_.push_back(kNaN);
        } else if (value.kind == CellKind::kInteger) {
          column_.reals_.push_back(static_cast<double>(value.integer));
        } else if (value.kind == CellKind::kReal) {
          column_.reals_.push_back(value.real);
        } else {
          become_pending_text();
        }
        return;
      case State::kBoolean:
        if (value.kind == CellKind::kMissing) {
          column_.booleans_.push_back(-1);
        } else if (value.kind == CellKind::kBoolean) {
          column_.booleans_.push_back(value.boolean ? 1 : 0);
        } else {
          booleans_to_texts();
          column_.codes_.push_back(intern(cell));
        }
        return;
      default:
        return;
    }
  }

  Column finish(std::size_t rows) {
    switch (state_) {
      case State::kUndecided:
        // Every cell missing: a real column of NaN; no rows at all: an (empty) integer column.
        if (rows > 0) {
          column_.type_ = ColumnType::kReal;
          column_.reals_.assign(rows, kNaN);
        }
        break;
      case State::kInteger:
        column_.type_ = ColumnType::kInteger;
        break;
      case State::kReal:
        column_.type_ = ColumnType::kReal;
        break;
      case State::kBoolean:
        column_.type_ = ColumnType::kBoolean;
        break;
      case State::kText:
      case State::kPendingText:
        column_.type_ = ColumnType::kText;
        break;
    }
    column_.size_ = rows;
    column_.integers_.shrink_to_fit();
    column_.reals_.shrink_to_fit();
    column_.booleans_.shrink_to_fit();
    column_.codes_.shrink_to_fit();
    return std::move(column_);
  }

 private:
  enum class State { kUndecided, kInteger, kReal, kBoolean, kText, kPendingText };

  void add_first(const Cell& value, std::string_view cell) {
    const std::size_t missing = undecided_missing_;
    switch (value.kind) {
      case CellKind::kMissing:
        ++undecided_missing_;
        return;
      case CellKind::kInteger:
        if (missing == 0) {
          state_ = State::kInteger;
          column_.integers_.push_back(value.integer);
        } else {
          state_ = State::kReal;
          column_.reals_.assign(missing, kNaN);
          column_.reals_.push_back(static_cast<double>(value.integer));
        }
        return;
      case CellKind::kReal:
        state_ = State::kReal;
        column_.reals_.assign(missing, kNaN);
        column_.reals_.push_back(value.real);
        return;
      case CellKind::kBoolean:
        state_ = State::kBoolean;
        column_.booleans_.assign(missing, -1);
        column_.booleans_.push_back(value.boolean ? 1 : 0);
        return;
      case CellKind::kText:
        state_ = State::kText;
        column_.codes_.assign(missing, Column::kMissingCode);
        column_.codes_.push_back(intern(cell));
        return;
    }
  }

  void integers_to_reals() {
    column_.reals_.reserve(column_.integers_.capacity());
    for (const std::int64_t v : column_.integers_) {
      column_.reals_.push_back(static_cast<double>(v));
    }
    std::vector<std::int64_t>().swap(column_.integers_);
    state_ = State::kReal;
  }

  void booleans_to_texts() {
    column_.codes_.reserve(column_.booleans_.capacity());
    for (const std::int8_t v : column_.booleans_) {
      column_.codes_.push_back(v < 0 ? Column::kMissingCode : intern(v == 1 ? "True" : "False"));
    }
    std::vector<std::int8_t>().swap(column_.booleans_);
    state_ = State::kText;
  }

  void become_pending_text() {
    std::vector<std::int64_t>().swap(column_.integers_);
    std::vector<double>().swap(column_.reals_);
    state_ = State::kPendingText;
  }

  std::uint32_t intern(std::string_view value) {
    if (last_code_ != Column::kMissingCode && column_.dictionary_[last_code_] == value) {
      return last_code_;
    }
    const auto found = index_.find(value);
    if (found != index_.end()) {
      last_code_ = found->second;
      return last_code_;
    }
    const auto code = static_cast<std::uint32_t>(column_.dictionary_.size());
    column_.dictionary_.emplace_back(value);
    index_.emplace(std::string(value), code);
    last_code_ = code;
    return code;
  }

  Column column_;
  State state_ = State::kUndecided;
  std::size_t undecided_missing_ = 0;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index_;
  std::uint32_t last_code_ = Column::kMissingCode;
};

// ---- Column ----

Column Column::integers(std::string name, std::vector<std::int64_t> values) {
  Column column;
  column.name_ = std::move(name);
  column.type_ = ColumnType::kInteger;
  column.size_ = values.size();
  column.integers_ = std::move(values);
  return column;
}

Column Column::reals(std::string name, std::vector<double> values) {
  Column column;
  column.name_ = std::move(name);
  column.type_ = ColumnType::kReal;
  column.size_ = values.size();
  column.reals_ = std::move(values);
  return column;
}

Column Column::booleans(std::string name, const std::vector<std::optional<bool>>& values) {
  Column column;
  column.name_ = std::move(name);
  column.type_ = ColumnType::kBoolean;
  column.size_ = values.size();
  column.booleans_.reserve(values.size());
  for (const auto& v : values) column.booleans_.push_back(!v ? -1 : (*v ? 1 : 0));
  return column;
}

Column Column::texts(std::string name, const std::vector<std::optional<std::string>>& values) {
  Column column;
  column.name_ = std::move(name);
  column.type_ = ColumnType::kText;
  column.codes_.reserve(values.size());
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index;
  for (const auto& v : values) {
    if (!v) {
      column.codes_.push_back(kMissingCode);
      continue;
    }
    const auto [it, added] =
        index.emplace(*v, static_cast<std::uint32_t>(column.dictionary_.size()));
    if (added) column.dictionary_.push_back(*v);
    column.codes_.push_back(it->second);
  }
  column.size_ = values.size();
  return column;
}

bool Column::is_missing(std::size_t row) const {
  switch (type_) {
    case ColumnType::kInteger:
      return false;
    case ColumnType::kReal:
      return std::isnan(reals_[row]);
    case ColumnType::kBoolean:
      return booleans_[row] < 0;
    case ColumnType::kText:
      return codes_[row] == kMissingCode;
  }
  return true;
}

std::string Column::text_form(std::size_t row) const {
  if (is_missing(row)) return "nan";
  switch (type_) {
    case ColumnType::kInteger:
      return text::plain_text(integers_[row]);
    case ColumnType::kReal:
      return text::plain_text(reals_[row]);
    case ColumnType::kBoolean:
      return booleans_[row] == 1 ? "True" : "False";
    case ColumnType::kText:
      return std::string(dictionary_[codes_[row]]);
  }
  return "nan";
}

// ---- Table ----

namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

std::string errno_message(int error, const std::filesystem::path& path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " +
         text::quoted_literal(path.string());
}

// The file opened for reading, with the errors of csv::FileReader.
std::unique_ptr<std::istream> open_file(const std::filesystem::path& path) {
  std::error_code code;
  const auto status = std::filesystem::status(path, code);
  if (status.type() == std::filesystem::file_type::not_found) {
    throw FileNotFoundError(errno_message(ENOENT, path));
  }
  if (status.type() == std::filesystem::file_type::directory) {
    throw FileSystemError(errno_message(EISDIR, path));
  }
  errno = 0;
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!file->is_open()) {
    const int error = errno != 0 ? errno : EIO;
    if (error == ENOENT) throw FileNotFoundError(errno_message(error, path));
    throw FileSystemError(errno_message(error, path));
  }
  return file;
}

// The offset of the first byte in data[p, e) that is `kStop`, LF or CR, or e. Sixteen bytes at
// a time where the machine allows.
template <char kStop>
std::size_t find_any_of(const char* data, std::size_t p, std::size_t e) {
#ifdef __SSE2__
  const __m128i stop = _mm_set1_epi8(kStop);
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (p + 16 <= e) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    const __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(chunk, stop),
                     _mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < e && data[p] != kStop && data[p] != '\n' && data[p] != '\r') ++p;
  return p;
}

// Reads the records of a comma-separated input by the rules of csv::Reader, in big blocks.
// Each record's fields are views into the block, which holds the whole record: a quoted field
// is decoded in place once its record is complete, so no field is copied.
class RecordSource {
 public:
  explicit RecordSource(std::unique_ptr<std::istream> input)
      : input_(std::move(input)), block_(kBlockBytes) {}

  // Moves to the next record and gives the line it starts on; false at the end of the input.
  bool next(std::size_t& line) {
    if (at_start_) {
      at_start_ = false;
      fill();
      if (end_ - pos_ >= 3 && block_[pos_] == '\xEF' && block_[pos_ + 1] == '\xBB' &&
          block_[pos_ + 2] == '\xBF') {
        pos_ += 3;
      }
    }
    while (true) {
      if (pos_ == end_ && !fill()) return false;
      const std::size_t start_line = line_;
      while (!scan_record()) {
        // The record runs past the block: keep its start and read on, then scan it again.
        line_ = start_line;
        fill();
      }
      line = start_line;
      if (spans_.size() == 1 && !spans_[0].quoted) {
        const std::string_view only(block_.data() + spans_[0].begin,
                                    spans_[0].end - spans_[0].begin);
        if (is_blank_line(only)) continue;
      }
      return true;
    }
  }

  // The number of fields of the current record.
  std::size_t size() const { return spans_.size(); }
  // The field at `index` (< size()) of the current record, valid until the next record. Only
  // the fields asked for are decoded.
  std::string_view operator[](std::size_t index) { return decode(spans_[index]); }

 private:
  struct Span {
    std::size_t begin;  // the first byte, the opening quote of a quoted field
    std::size_t end;    // one past the last byte
    bool quoted;
  };

  static bool is_blank_line(std::string_view value) {
    for (const char c : value) {
      if (c != ' ' && c != '\t') return false;
    }
    return true;
  }

  // Moves the unread bytes to the front of the block (growing it when they fill it) and
  // reads more after them. False when nothing more could be read.
  bool fill() {
    if (exhausted_) return false;
    if (pos_ > 0) {
      std::memmove(block_.data(), block_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == block_.size()) block_.resize(block_.size() * 2);
    input_->read(block_.data() + end_, static_cast<std::streamsize>(block_.size() - end_));
    if (input_->bad()) throw FileSystemError("cannot read the CSV input");
    const auto count = static_cast<std::size_t>(input_->gcount());
    end_ += count;
    if (end_ < block_.size()) exhausted_ = true;
    return count > 0;
  }

  // Finds the spans of the record at pos_ and moves pos_ past it and its line end. False,
  // with nothing consumed, when the block ends before the record does and more input may
  // follow.
  bool scan_record() {
    spans_.clear();
    const char* data = block_.data();
    std::size_t p = pos_;
    const std::size_t e = end_;
    while (true) {
      Span span{p, p, false};
      if (p < e && data[p] == '"') {
        span.quoted = true;
        const std::size_t quote_line = line_;
        ++p;
        while (true) {
          p = find_any_of<'"'>(data, p, e);
          if (p == e) {
            if (!exhausted_) return false;
            throw ValueError("unterminated quoted field starting on line " +
                             std::to_string(quote_line));
          }
          const char c = data[p++];
          if (c == '\n') {
            ++line_;
          } else if (c == '\r') {
            if (p == e && !exhausted_) return false;
            if (p < e && data[p] == '\n') ++p;
            ++line_;
          } else {
            if (p == e && !exhausted_) return false;
            if (p < e && data[p] == '"') {
              ++p;
            } else {
              break;  // the closing quote
            }
          }
        }
      }
      p = find_any_of<','>(data, p, e);
      if (p == e && !exhausted_) return false;
      span.end = p;
      spans_.push_back(span);
      if (p == e) break;  // the input ends the record
      const char c = data[p++];
      if (c == ',') continue;
      if (c == '\r') {
        if (p == e && !exhausted_) return false;
        if (p < e && data[p] == '\n') ++p;
      }
      ++line_;
      break;
    }
    pos_ = p;
    return true;
  }

  // The field's text; a quoted field is decoded in place: its quotes dropped, doubled quotes
  // made single, the text after the closing quote kept.
  std::string_view decode(Span& span) {
    char* data = block_.data();
    if (!span.quoted) return std::string_view(data + span.begin, span.end - span.begin);
    std::size_t w = span.begin;
    std::size_t r = span.begin + 1;
    while (true) {
      const char c = data[r++];
      if (c == '"') {
        if (r < span.end && data[r] == '"') {
          data[w++] = '"';
          ++r;
          continue;
        }
        break;
      }
      data[w++] = c;
    }
    while (r < span.end) data[w++] = data[r++];
    span.end = w;
    span.quoted = false;  // decoded: the bytes now hold the field's text
    return std::string_view(data + span.begin, w - span.begin);
  }

  std::unique_ptr<std::istream> input_;
  std::vector<char> block_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool exhausted_ = false;
  bool at_start_ = true;
  std::size_t line_ = 1;
  std::vector<Span> spans_;
};

using OpenSource = std::function<std::unique_ptr<RecordSource>()>;

Table read_table(const OpenSource& open, const Table::ReadOptions& options) {
  auto source = open();
  std::size_t line = 0;
  if (!source->next(line)) throw ValueError("No columns to parse from file");
  RecordSource& record = *source;
  const std::size_t header_size = record.size();

  // The header fields kept, in file order.
  std::vector<std::size_t> kept;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < header_size; ++i) {
    std::string name(record[i]);
    if (options.only_columns) {
      const auto& wanted = *options.only_columns;
      if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    }
    kept.push_back(i);
    names.push_back(std::move(name));
  }
  std::vector<ColumnBuilder> builders;
  builders.reserve(kept.size());
  for (const auto& name : names) builders.emplace_back(name, false);

  auto check_width = [header_size](const RecordSource& row, std::size_t at) {
    if (row.size() > header_size) {
      throw ValueError("Expected " + std::to_string(header_size) + " fields in line " +
                       std::to_string(at) + ", saw " + std::to_string(row.size()));
    }
  };

  std::size_t rows = 0;
  while (source->next(line)) {
    check_width(record, line);
    for (std::size_t j = 0; j < kept.size(); ++j) {
      const std::size_t field = kept[j];
      builders[j].add(field < record.size() ? record[field] : std::string_view());
    }
    if (++rows > kMaxRows) throw ValueError("the results CSV has too many rows");
  }
  source.reset();

  // Columns that turned out to be text after looking numeric: collect their texts again.
  std::vector<std::size_t> pending;
  for (std::size_t j = 0; j < builders.size(); ++j) {
    if (builders[j].needs_texts()) pending.push_back(j);
  }
  if (!pending.empty()) {
    std::vector<ColumnBuilder> texts;
    texts.reserve(pending.size());
    for (const std::size_t j : pending) texts.emplace_back(names[j], true);
    auto again = open();
    RecordSource& row = *again;
    again->next(line);  // the header
    std::size_t rows_again = 0;
    while (again->next(line)) {
      check_width(row, line);
      for (std::size_t k = 0; k < pending.size(); ++k) {
        const std::size_t field = kept[pending[k]];
        texts[k].add(field < row.size() ? row[field] : std::string_view());
      }
      ++rows_again;
    }
    if (rows_again != rows) throw ValueError("the results CSV changed while it was read");
    for (std::size_t k = 0; k < pending.size(); ++k) {
      builders[pending[k]] = std::move(texts[k]);
    }
  }

  Table table;
  for (auto& builder : builders) table.add_column(builder.finish(rows));
  return table;
}

}  // namespace

Table Table::read_csv(const std::filesystem::path& path, const ReadOptions& options) {
  return read_table([&path] { return std::make_unique<RecordSource>(open_file(path)); }, options);
}

Table Table::parse_csv(std::string_view text, const ReadOptions& options) {
  return read_table(
      [text] {
        return std::make_unique<RecordSource>(
            std::make_unique<std::istringstream>(std::string(text)));
      },
      options);
}

void Table::add_column(Column column) {
  if (columns_.empty()) {
    rows_ = column.size();
  } else if (column.size() != rows_) {
    throw ValueError("column " + column_label(column) + " has " + std::to_string(column.size()) +
                     " rows, the table " + std::to_string(rows_));
  }
  columns_.push_back(std::move(column));
}

const Column* Table::find(std::string_view name) const {
  for (const auto& column : columns_) {
    if (column.name() == name) return &column;
  }
  return nullptr;
}

const Column& Table::at(std::string_view name) const {
  const Column* column = find(name);
  if (column == nullptr) throw KeyError(std::string(name));
  return *column;
}

// ---- Column operations ----

std::int64_t false_count(const Column& column, const Rows* rows) {
  if (column.type() == ColumnType::kText) return 0;
  std::int64_t count = 0;
  for_rows(column, rows, [&](std::size_t row) {
    if (column.real(row) == 0.0) ++count;
  });
  return count;
}

std::int64_t true_count(const Column& column, const Rows* rows) {
  if (column.type() == ColumnType::kText) return 0;
  std::int64_t count = 0;
  for_rows(column, rows, [&](std::size_t row) {
    if (column.real(row) == 1.0) ++count;
  });
  return count;
}

std::int64_t integer_sum(const Column& column, const Rows* rows) {
  switch (column.type()) {
    case ColumnType::kText:
      throw_text_column(column);
    case ColumnType::kInteger: {
      std::int64_t sum = 0;
      bool overflow = false;
      for_rows(column, rows, [&](std::size_t row) {
        overflow = __builtin_add_overflow(sum, column.integer(row), &sum) || overflow;
      });
      if (overflow) {
        throw ValueError("the sum of column " + column_label(column) + " is beyond 64 bits");
      }
      return sum;
    }
    case ColumnType::kBoolean:
      return true_count(column, rows);
    case ColumnType::kReal:
      break;
  }
  Sum sum;
  for_rows(column, rows, [&](std::size_t row) {
    const double v = column.real(row);
    if (!std::isnan(v)) sum.add(v);
  });
  const double total = sum.value();
  if (std::isnan(total)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(total)) throw ValueError("cannot convert float infinity to integer");
  const double truncated = std::trunc(total);
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) {
    throw ValueError("the sum of column " + column_label(column) + " is beyond 64 bits");
  }
  return static_cast<std::int64_t>(truncated);
}

std::vector<double> numeric_values(const Column& column, const Rows* rows) {
  if (column.type() == ColumnType::kText) throw_text_column(column);
  std::vector<double> values;
  values.reserve(rows == nullptr ? column.size() : rows->size());
  for_rows(column, rows, [&](std::size_t row) {
    const double v = column.real(row);
    if (!std::isnan(v)) values.push_back(v);
  });
  return values;
}

double mean(std::span<const double> values) {
  if (values.empty()) return kNaN;
  Sum sum;
  for (const double v : values) sum.add(v);
  return sum.value() / static_cast<double>(values.size());
}

double median_of_sorted(std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return kNaN;
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

double quantile_of_sorted(std::span<const double> sorted, double q) {
  const std::size_t n = sorted.size();
  if (n == 0) return kNaN;
  const double h = static_cast<double>(n - 1) * q;
  const double whole = std::floor(h);
  const auto i = static_cast<std::size_t>(whole);
  if (h == whole || i + 1 >= n) return sorted[std::min(i, n - 1)];
  return sorted[i] + (h - whole) * (sorted[i + 1] - sorted[i]);
}

std::vector<Group> group_rows(const Column& column) {
  std::vector<Group> groups;
  const std::size_t n = column.size();
  auto add_group = [&](Rows rows, bool empty_value) {
    Group group{column.text_form(rows.front()), empty_value, std::move(rows)};
    groups.push_back(std::move(group));
  };
  switch (column.type()) {
    case ColumnType::kText: {
      // Count the rows of each code, then lay the rows out by code (file order kept).
      const auto& dictionary = column.dictionary_;
      std::vector<std::uint32_t> counts(dictionary.size(), 0);
      for (const std::uint32_t code : column.codes_) {
        if (code != Column::kMissingCode) ++counts[code];
      }
      std::vector<Rows> by_code(dictionary.size());
      std::vector<std::uint32_t> order;
      for (std::uint32_t code = 0; code < counts.size(); ++code) {
        if (counts[code] == 0) continue;
        by_code[code].reserve(counts[code]);
        order.push_back(code);
      }
      for (std::size_t row = 0; row < n; ++row) {
        const std::uint32_t code = column.codes_[row];
        if (code != Column::kMissingCode) by_code[code].push_back(static_cast<std::uint32_t>(row));
      }
      // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
      std::sort(order.begin(), order.end(), [&dictionary](std::uint32_t a, std::uint32_t b) {
        return dictionary[a] < dictionary[b];
      });
      for (const std::uint32_t code : order) {
        add_group(std::move(by_code[code]), dictionary[code].empty());
      }
      break;
    }
    case ColumnType::kBoolean: {
      Rows falses;
      Rows trues;
      for (std::size_t row = 0; row < n; ++row) {
        if (column.is_missing(row)) continue;
        (column.boolean(row) ? trues : falses).push_back(static_cast<std::uint32_t>(row));
      }
      if (!falses.empty()) add_group(std::move(falses), true);
      if (!trues.empty()) add_group(std::move(trues), false);
      break;
    }
    case ColumnType::kInteger:
    case ColumnType::kReal: {
      std::vector<std::pair<double, std::uint32_t>> cells;
      std::vector<std::pair<std::int64_t, std::uint32_t>> integers;
      if (column.type() == ColumnType::kInteger) {
        integers.reserve(n);
        for (std::size_t row = 0; row < n; ++row) {
          integers.emplace_back(column.integer(row), static_cast<std::uint32_t>(row));
        }
        std::sort(integers.begin(), integers.end());
        for (std::size_t i = 0; i < integers.size();) {
          Rows rows;
          const std::int64_t value = integers[i].first;
          for (; i < integers.size() && integers[i].first == value; ++i) {
            rows.push_back(integers[i].second);
          }
          add_group(std::move(rows), value == 0);
        }
      } else {
        cells.reserve(n);
        for (std::size_t row = 0; row < n; ++row) {
          const double v = column.real(row);
          if (!std::isnan(v)) cells.emplace_back(v, static_cast<std::uint32_t>(row));
        }
        // -0.0 and 0.0 are one value: order by value, then by row.
        std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
          return a.first < b.first || (a.first == b.first && a.second < b.second);
        });
        for (std::size_t i = 0; i < cells.size();) {
          Rows rows;
          const double value = cells[i].first;
          for (; i < cells.size() && cells[i].first == value; ++i) rows.push_back(cells[i].second);
          add_group(std::move(rows), value == 0.0);
        }
      }
      break;
    }
  }
  return groups;
}

double round_half_even(double value, int places) {
  if (!std::isfinite(value)) return value;
  std::array<char, 512> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::fixed, places);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  const char* begin = buffer.data();
  const bool negative = *begin == '-';
  if (negative) ++begin;
  std::from_chars(begin, written.ptr, rounded);
  return negative ? -rounded : rounded;
}

}  // namespace veltrix_tester::scorecard
