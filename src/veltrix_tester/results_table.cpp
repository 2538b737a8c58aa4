/*
 * Reads a results CSV into a table of typed columns and computes statistics over those columns.
 * read_table reads the header, picks a thread count and has split_records cut the body into record
 * ranges. read_columns then gives each range one ColumnBuilder per kept column on its own thread,
 * and ColumnBuilder::join merges each column's parts into one. A column that can only be settled
 * as text after some part kept numbers alone comes back empty and is read a second time with text
 * builders. The column operations view integer, real and boolean cells as reals, with NaN for a
 * missing cell.
 */
#include "veltrix_tester/results_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/parallel.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/results_csv_reader.h"

namespace veltrix_tester::scorecard {
namespace {

// The marker of a missing cell in a real column; is_missing tests it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The most rows a table may hold; row numbers are stored as std::uint32_t in Rows.
constexpr std::size_t kMaxRows = 0xFFFFFFFEu;

// What classify found in one cell's text; kText is also the default for anything it does not
// recognise.
enum class CellKind { kMissing, kInteger, kReal, kBoolean, kText };

// Only the field that matches `kind` carries a value; a default Cell is text.
struct Cell {
  CellKind kind = CellKind::kText;
  std::int64_t integer = 0;
  double real = 0.0;
  bool boolean = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII-only comparison: `lower_word` must already be lower case, and only A to Z in `value` are
// folded, so "INF" and "Inf" both match "inf".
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
  // `digits` counts the digits before and after the point together, so "5." and ".5" pass and "."
  // does not; "1e" and "1e+" fail on the exponent, while "1e+5" passes.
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
  // from_chars leaves `value` untouched when it reports out of range, so the direction is taken
  // from the exponent's sign instead: "1e400" gives infinity and "1e-400" gives 0.0.
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    const std::size_t e = body.find_first_of("eE");
    const bool negative_exponent =
        e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    return negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return value;
}

// Tests run in a fixed order: empty gives missing; exactly "True" or "False" (case-sensitive)
// gives a boolean; after one leading sign, all digits give an integer if it fits in 64 bits; then
// a decimal or "inf"/"infinity" in any case gives a real; anything else is text. "true", "nan" and
// "1,5" are text, "-inf" is negative infinity, and "9223372036854775808" is too big for an integer
// and becomes a real.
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
  // A lone "+" or "-" is text.
  if (body.empty()) return out;
  if (std::all_of(body.begin(), body.end(), is_digit)) {
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // One more magnitude is allowed when the sign is negative: "-9223372036854775808" is the int64
    // minimum, while the same digits without the sign fall through to a real.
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
  // The sign is applied after parsing because only the body was parsed; the integer branch has
  // already returned.
  if (negative) out.real = -out.real;
  return out;
}

// Transparent, so maps keyed by std::string (paired with std::equal_to<>) can be searched with a
// std::string_view without first building a string.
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
  // A null selection means every row from 0 to size() - 1, in order.
  if (rows == nullptr) {
    for (std::size_t row = 0; row < column.size(); ++row) visit(row);
  } else {
    for (const std::uint32_t row : *rows) visit(static_cast<std::size_t>(row));
  }
}

// Compensated (Neumaier) sum, so that long columns add up without drift.
class Sum {
 public:
  // Each addition's rounding loss is kept in compensation_: adding 1.0 to 1e17 leaves t at 1e17,
  // since doubles there are 16 apart, and (1e17 - t) + 1.0 = 1.0 goes into compensation.
  void add(double value) {
    const double t = sum_ + value;
    // The larger term in magnitude is subtracted from t first; that is what makes the recovered
    // loss of the smaller term exact.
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
  // A builder of a whole column, its storage growing as the cells come.
  ColumnBuilder(std::string name, bool force_text) {
    // A forced-text builder starts in kText, so each cell is interned and never classified.
    column_.name_ = std::move(name);
    if (force_text) {
      state_ = State::kText;
      column_.type_ = ColumnType::kText;
    }
  }

  // Stretches of a column's shared storage, one per cell size, that a builder fills in place:
  // `capacity` cells at each pointer that is not null.
  struct Slices {
    // One eight-byte stretch that serves as both int64 and double storage, since a column keeps
    // either integers or reals.
    void* eight;
    std::uint32_t* four;
    std::int8_t* one;
    std::size_t capacity;
  };
  // The shared storage of one column read in pieces: room for every piece's stretch.
  struct Slabs {
    // `eight` is typed int64 but also holds reals; join adopts it as a double buffer.
    CellBuffer<std::int64_t> eight;
    CellBuffer<std::uint32_t> four;
    CellBuffer<std::int8_t> one;
  };

  // A builder of one piece of a column, filling `slices` in place.
  ColumnBuilder(std::string name, bool force_text, const Slices& slices)
      : ColumnBuilder(std::move(name), force_text) {
    // Kept so that join can check the rows added still fit in the windows.
    room_ = slices.capacity;
    // integers_ and reals_ are both windows on the same eight-byte stretch; integers_to_reals
    // later turns the integers into reals within that same storage.
    if (slices.eight != nullptr) {
      column_.integers_ = CellBuffer<std::int64_t>::window(static_cast<std::int64_t*>(slices.eight),
                                                           slices.capacity);
      column_.reals_ =
          CellBuffer<double>::window(static_cast<double*>(slices.eight), slices.capacity);
    }
    if (slices.four != nullptr) {
      column_.codes_ = CellBuffer<std::uint32_t>::window(slices.four, slices.capacity);
    }
    if (slices.one != nullptr) {
      column_.booleans_ = CellBuffer<std::int8_t>::window(slices.one, slices.capacity);
    }
  }

  // True when the column turned to text after numeric cells whose texts were not kept.
  bool needs_texts() const { return state_ == State::kPendingText; }

  // rows_ counts each cell, also those a pending-text column drops, so that every builder of a
  // range ends with the same row count.
  void add(std::string_view cell) {
    ++rows_;
    switch (state_) {
      // The numbers before this cell kept no texts, so the column will be read again as text and
      // its cells are not needed now.
      case State::kPendingText:
        return;
      case State::kText:
        // Empty cells are missing even in a text column, so they get no dictionary entry.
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
          // The cells seen so far were kept only as numbers, so their texts are lost and the
          // column must be read again with text builders.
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
          // Boolean cells convert to text without a second read: classify accepts only the exact
          // spellings "True" and "False", so those two texts rebuild them exactly.
          booleans_to_texts();
          column_.codes_.push_back(intern(cell));
        }
        return;
      default:
        return;
    }
  }

  // `rows` is the table's row count, not rows_: read_columns passes the total of all ranges. A
  // column whose cells were all empty becomes reals, for example three empty cells give NaN, NaN,
  // NaN, because only reals can mark a missing number.
  Column finish(std::size_t rows) {
    switch (state_) {
      case State::kUndecided:
        // Every cell missing: a real column of NaN; no rows at all: an (empty) integer column.
        if (rows > 0) {
          column_.type_ = ColumnType::kReal;
          column_.reals_.append(rows, kNaN);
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
    // Gives back storage that was reserved but not filled; only the buffer of the column's type
    // holds cells.
    column_.integers_.shrink_to_fit();
    column_.reals_.shrink_to_fit();
    column_.booleans_.shrink_to_fit();
    column_.codes_.shrink_to_fit();
    return std::move(column_);
  }

  // Joins the parts of one column, read from consecutive pieces of the input in order and
  // filled into `slabs` at cell `offsets` (one per part, each part's room ending where the next
  // begins), into the column a single builder over all of them would have made. The column
  // takes over the slab of its cell size; the cells are brought to its type in place and slid
  // together. The parts are released. nullopt when that column is text but some part kept
  // numbers only: its texts must then be read again (with builders made as text).
  static std::optional<Column> join(std::string name, const std::vector<ColumnBuilder*>& parts,
                                    Slabs& slabs, const std::vector<std::size_t>& offsets) {
    // First pass: gather each part's state and the total rows, skipping parts that got no rows.
    bool any_integer = false;
    bool any_real = false;
    bool any_boolean = false;
    bool any_text = false;
    bool any_missing_only = false;
    std::size_t rows = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const ColumnBuilder* part = parts[k];
      if (part->rows_ == 0) continue;
      // A part's window holds room_ cells and the next part's stretch begins right after it, so
      // more rows than room cannot be placed.
      if (part->rows_ > part->room_) {
        throw std::logic_error("a piece of the input holds more rows than its room");
      }
      rows += part->rows_;
      switch (part->state_) {
        case State::kUndecided:
          any_missing_only = true;
          break;
        case State::kInteger:
          any_integer = true;
          break;
        case State::kReal:
          any_real = true;
          break;
        case State::kBoolean:
          any_boolean = true;
          break;
        case State::kText:
          any_text = true;
          break;
        case State::kPendingText:
          // That part dropped the texts of its cells, so nothing can be joined.
          return std::nullopt;
      }
    }
    const bool any_number = any_integer || any_real;
    // Numeric parts kept no texts, so a column that is text or boolean in other parts cannot be
    // joined from them and must be read again. Booleans with text parts, or numbers with
    // all-missing parts, can still be joined.
    if (any_number && (any_text || any_boolean)) return std::nullopt;

    // Where part k's cells belong in `slab`: copied there unless they were filled in place.
    auto place = [&offsets](auto& slab, const auto& cells, std::size_t k) {
      // A part filled in place already has its cells at the stretch, so nothing is copied; a part
      // whose cells live elsewhere is copied in. The stretch is returned for converting in place.
      auto* at = slab.data() + offsets[k];
      if (cells.size() > 0 && static_cast<const void*>(cells.data()) != at) {
        std::memcpy(static_cast<void*>(at), cells.data(), cells.size() * sizeof(*at));
      }
      return at;
    };
    // Slides the parts' cells together and gives back the pages left over.
    auto compact = [&parts, &offsets](auto& slab) {
      // Stretches are separated by room the rows did not use, since records is only a lower bound
      // on room. Moves go left and in order, so no part's cells are overwritten before they are
      // moved. Offsets {0, 100} with rows {90, 95}: part 1 moves from 100 to 90 and the slab ends
      // at 185.
      std::size_t end = 0;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::size_t count = parts[k]->rows_;
        if (count == 0) continue;
        if (offsets[k] != end) {
          std::memmove(slab.data() + end, slab.data() + offsets[k], count * sizeof(*slab.data()));
        }
        end += count;
      }
      slab.resize(end);
      slab.trim();
    };

    Column column;
    column.name_ = std::move(name);
    column.size_ = rows;
    // Each part interned its texts into its own dictionary, so its codes are translated into one
    // column-wide dictionary. Parts are visited in file order, so the codes follow first
    // appearance across the whole input.
    if (any_text) {
      column.type_ = ColumnType::kText;
      // One dictionary for the column, in the order the texts first appear; each part's codes
      // are then translated.
      std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index;
      auto code_of = [&](std::string_view value) {
        const auto found = index.find(value);
        if (found != index.end()) return found->second;
        const auto code = static_cast<std::uint32_t>(column.dictionary_.size());
        column.dictionary_.emplace_back(value);
        index.emplace(std::string(value), code);
        return code;
      };
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const ColumnBuilder& part = *parts[k];
        if (part.rows_ == 0) continue;
        std::uint32_t* at = slabs.four.data() + offsets[k];
        // A part whose cells were all empty becomes missing codes.
        if (part.state_ == State::kUndecided) {
          std::fill_n(at, part.rows_, Column::kMissingCode);
        } else if (part.state_ == State::kBoolean) {
          // Caches the column's code for "False" (index 0) and "True" (index 1), so each is
          // interned at most once per part.
          std::array<std::uint32_t, 2> codes = {Column::kMissingCode, Column::kMissingCode};
          for (const std::int8_t v : part.column_.booleans_) {
            if (v < 0) {
              *at++ = Column::kMissingCode;
              continue;
            }
            std::uint32_t& code = codes[static_cast<std::size_t>(v)];
            if (code == Column::kMissingCode) code = code_of(v == 1 ? "True" : "False");
            *at++ = code;
          }
        } else {
          // remap[c] is the column's code for the part's code c; the codes are then translated
          // where they lie in the slab.
          std::vector<std::uint32_t> remap;
          remap.reserve(part.column_.dictionary_.size());
          for (const std::string& text : part.column_.dictionary_) remap.push_back(code_of(text));
          at = place(slabs.four, part.column_.codes_, k);
          for (std::size_t i = 0; i < part.rows_; ++i) {
            if (at[i] != Column::kMissingCode) at[i] = remap[at[i]];
          }
        }
      }
      compact(slabs.four);
      column.codes_ = std::move(slabs.four);
    } else if (any_boolean) {
      column.type_ = ColumnType::kBoolean;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const ColumnBuilder& part = *parts[k];
        if (part.rows_ == 0) continue;
        if (part.state_ == State::kUndecided) {
          std::fill_n(slabs.one.data() + offsets[k], part.rows_, std::int8_t{-1});
        } else {
          place(slabs.one, part.column_.booleans_, k);
        }
      }
      compact(slabs.one);
      column.booleans_ = std::move(slabs.one);
    } else if (any_integer && !any_real && !any_missing_only) {
      column.type_ = ColumnType::kInteger;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (parts[k]->rows_ > 0) place(slabs.eight, parts[k]->column_.integers_, k);
      }
      compact(slabs.eight);
      column.integers_ = std::move(slabs.eight);
    } else if (rows > 0) {
      // Reals, or every cell missing: a real column (of NaN).
      column.type_ = ColumnType::kReal;
      // The reals take over the eight-byte slab; integer parts are then converted where they lie.
      CellBuffer<double> reals = CellBuffer<double>::adopt(std::move(slabs.eight));
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const ColumnBuilder& part = *parts[k];
        if (part.rows_ == 0) continue;
        if (part.state_ == State::kUndecided) {
          // An all-missing part fills its stretch with NaN.
          std::fill_n(reals.data() + offsets[k], part.rows_, kNaN);
        } else if (part.state_ == State::kInteger) {
          integers_to_reals_in_place(place(reals, part.column_.integers_, k), part.rows_);
        } else {
          place(reals, part.column_.reals_, k);
        }
      }
      compact(reals);
      column.reals_ = std::move(reals);
    } else {
      // Every part got no rows.
      column.type_ = ColumnType::kInteger;  // no rows at all
    }
    // The column now owns the slab of its cell size; the parts' windows and the other slabs are
    // dropped.
    for (ColumnBuilder* part : parts) part->release();
    slabs = Slabs();
    return column;
  }

 private:
  enum class State { kUndecided, kInteger, kReal, kBoolean, kText, kPendingText };

  // Leading empty cells are only counted until a value settles the type, and are then written out
  // as that type's missing marker. Cells "", "", "7" give NaN, NaN, 7.0: an integer after missing
  // cells starts a real column, since integers cannot be missing.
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
          column_.reals_.append(missing, kNaN);
          column_.reals_.push_back(static_cast<double>(value.integer));
        }
        return;
      case CellKind::kReal:
        state_ = State::kReal;
        column_.reals_.append(missing, kNaN);
        column_.reals_.push_back(value.real);
        return;
      case CellKind::kBoolean:
        state_ = State::kBoolean;
        column_.booleans_.append(missing, -1);
        column_.booleans_.push_back(value.boolean ? 1 : 0);
        return;
      case CellKind::kText:
        state_ = State::kText;
        column_.codes_.append(missing, Column::kMissingCode);
        column_.codes_.push_back(intern(cell));
        return;
    }
  }

  // Reuses the integers' eight-byte cells for the doubles, so no second buffer is needed.
  void integers_to_reals() {
    column_.reals_ = CellBuffer<double>::adopt(std::move(column_.integers_));
    integers_to_reals_in_place(column_.reals_.data(), column_.reals_.size());
    state_ = State::kReal;
  }

  // Replaces the `count` 64-bit integers at `cells` by their reals.
  static void integers_to_reals_in_place(double* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::int64_t v = 0;
      std::memcpy(&v, cells + i, sizeof v);
      cells[i] = static_cast<double>(v);
    }
  }

  void booleans_to_texts() {
    // Room for every boolean, since each one becomes exactly one code.
    column_.codes_.reserve(column_.booleans_.capacity());
    for (const std::int8_t v : column_.booleans_) {
      column_.codes_.push_back(v < 0 ? Column::kMissingCode : intern(v == 1 ? "True" : "False"));
    }
    column_.booleans_.release();
    state_ = State::kText;
  }

  // Only reached from the integer and real states, so no boolean cells are held; the numbers are
  // freed because the column will be read again as text.
  void become_pending_text() {
    column_.integers_.release();
    column_.reals_.release();
    state_ = State::kPendingText;
  }

  // Codes are dictionary indices in the order the texts first appear. last_code_ short-cuts runs
  // of the same text without hashing; kMissingCode there means no text has been interned yet.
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

  // Frees the cells (after join has copied them).
  void release() { column_ = Column(); }

  Column column_;
  State state_ = State::kUndecided;
  // Set only by the piece constructor; join compares rows_ against it.
  std::size_t room_ = 0;  // the cells its windows hold (pieces only)
  std::size_t rows_ = 0;  // cells added
  // Empty cells seen while the type is still unsettled; add_first writes them out when the first
  // value arrives.
  std::size_t undecided_missing_ = 0;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index_;
  std::uint32_t last_code_ = Column::kMissingCode;
};

// ---- Column ----

Column Column::integers(std::string name, std::vector<std::int64_t> values) {
  // Integer columns have no missing marker, so each value is a cell.
  Column column;
  column.name_ = std::move(name);
  column.type_ = ColumnType::kInteger;
  column.size_ = values.size();
  column.integers_.append(values.data(), values.data() + values.size());
  return column;
}

Column Column::reals(std::string name, std::vector<double> values) {
  Column column;
  column.name_ = std::move(name);
  column.type_ = ColumnType::kReal;
  column.size_ = values.size();
  column.reals_.append(values.data(), values.data() + values.size());
  return column;
}

// nullopt becomes -1, the boolean missing marker; false and true become 0 and 1.
Column Column::booleans(std::string name, const std::vector<std::optional<bool>>& values) {
  Column column;
  column.name_ = std::move(name);
  column.type_ = ColumnType::kBoolean;
  column.size_ = values.size();
  column.booleans_.reserve(values.size());
  for (const auto& v : values) column.booleans_.push_back(!v ? -1 : (*v ? 1 : 0));
  return column;
}

// Codes follow first appearance. Only nullopt is missing here: an empty string becomes a
// dictionary entry, unlike an empty CSV cell.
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

// Each type has its own missing marker: NaN for reals, -1 for booleans, kMissingCode for texts;
// integers never have one.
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

// A missing cell reads "nan" whatever its type.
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

// Inputs smaller than this per thread are read by one thread.
constexpr std::uint64_t kMinBytesPerThread = std::uint64_t{4} << 20;

// The header's kept fields: their positions and names, in file order.
struct Header {
  // The header's field count; a record with more fields than this is rejected.
  std::size_t size = 0;
  // Header positions of the kept columns, in file order, parallel to names.
  std::vector<std::size_t> kept;
  std::vector<std::string> names;
  std::uint64_t body = 0;     // where the records after the header start
  std::size_t body_line = 0;  // the line they start on
};

// The first record is the header, and empty input has none. With only_columns, only listed names
// are kept, and a name that repeats in the header is kept at its first position only. Without it,
// every field is kept, duplicates included.
Header read_header(const ByteSource& source, const Table::ReadOptions& options) {
  RecordReader record(source, 0, source.size(), 1);
  std::size_t line = 0;
  if (!record.next(line)) throw ValueError("No columns to parse from file");
  Header header;
  header.size = record.size();
  for (std::size_t i = 0; i < header.size; ++i) {
    std::string name(record[i]);
    if (options.only_columns) {
      const auto& wanted = *options.only_columns;
      if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
      if (std::find(header.names.begin(), header.names.end(), name) != header.names.end()) {
        continue;
      }
    }
    header.kept.push_back(i);
    header.names.push_back(std::move(name));
  }
  // The header reader stopped right after its record, so this is where the body and its line
  // begin.
  header.body = record.offset();
  header.body_line = record.line();
  return header;
}

// Reads the records of `range` into one builder per entry of `fields` (header positions) and
// returns the number of rows.
std::size_t read_range(const ByteSource& source, const RecordRange& range, const Header& header,
                       const std::vector<std::size_t>& fields,
                       std::vector<ColumnBuilder>& builders) {
  // next() gives each record's starting line, which the error message below reports.
  RecordReader record(source, range.begin, range.stop, range.line);
  std::size_t line = 0;
  std::size_t rows = 0;
  while (record.next(line)) {
    // Shorter records are allowed and their missing fields are read as empty cells; longer ones
    // are an error.
    if (record.size() > header.size) {
      throw ValueError("Expected " + std::to_string(header.size) + " fields in line " +
                       std::to_string(line) + ", saw " + std::to_string(record.size()));
    }
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const std::size_t field = fields[j];
      builders[j].add(field < record.size() ? record[field] : std::string_view());
    }
    // Checks only this range's rows; read_columns checks the total of all ranges.
    if (++rows > kMaxRows) throw ValueError("the results CSV has too many rows");
  }
  return rows;
}

// Reads the columns at header positions `fields` from every range, each range on its own
// thread, and joins each column's parts. Columns that must be read again as text (see
// ColumnBuilder::join) come back as nullopt. `rows` receives each range's row count.
std::vector<std::optional<Column>> read_columns(const ByteSource& source,
                                                const std::vector<RecordRange>& ranges,
                                                const Header& header,
                                                const std::vector<std::size_t>& fields,
                                                const std::vector<std::string>& names, bool as_text,
                                                std::vector<std::size_t>& rows) {
  // parts[k][j] is range k's builder for column j.
  std::vector<std::vector<ColumnBuilder>> parts(ranges.size());
  rows.assign(ranges.size(), 0);
  // With several ranges, each column's cells of each size share one slab, and range k fills
  // its own stretch of it in place, from the cell that its forerunners' room ends at.
  const bool in_pieces = ranges.size() > 1;
  // Each range's stretch starts where the room of the ranges before it ends: records {100, 120,
  // 90} give offsets {0, 100, 220} and a room of 310 cells.
  std::vector<std::size_t> offsets(ranges.size(), 0);
  std::size_t room = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    offsets[k] = room;
    room += ranges[k].records;
  }
  // Reserved before any thread starts, so the data pointers stay fixed while each thread fills its
  // own disjoint stretch. A text read needs only four-byte codes.
  std::vector<ColumnBuilder::Slabs> slabs(in_pieces ? fields.size() : 0);
  for (auto& slab : slabs) {
    slab.four.reserve(room);
    if (!as_text) {
      slab.eight.reserve(room);
      slab.one.reserve(room);
    }
  }
  // A single range (whose records count is 0) uses builders that grow on their own, while several
  // ranges fill windows sized by each range's records.
  parallel::parallel_for(ranges.size(), [&](std::size_t k) {
    parts[k].reserve(fields.size());
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (!in_pieces) {
        parts[k].emplace_back(names[j], as_text);
        continue;
      }
      ColumnBuilder::Slabs& slab = slabs[j];
      const ColumnBuilder::Slices slices{
          as_text ? nullptr : static_cast<void*>(slab.eight.data() + offsets[k]),
          slab.four.data() + offsets[k], as_text ? nullptr : slab.one.data() + offsets[k],
          ranges[k].records};
      parts[k].emplace_back(names[j], as_text, slices);
    }
    rows[k] = read_range(source, ranges[k], header, fields, parts[k]);
  });
  std::size_t total = 0;
  for (const std::size_t count : rows) total += count;
  // Each range checked only its own count.
  if (total > kMaxRows) throw ValueError("the results CSV has too many rows");

  std::vector<std::optional<Column>> columns(fields.size());
  std::vector<ColumnBuilder*> column_parts(ranges.size());
  for (std::size_t j = 0; j < fields.size(); ++j) {
    if (!in_pieces) {
      // A single-range column that needs its texts stays nullopt, for read_table to read again.
      if (!ranges.empty() && !parts[0][j].needs_texts()) columns[j] = parts[0][j].finish(total);
      // An input with no body records gives an empty column: integer, or text when reading as
      // text.
      if (ranges.empty()) columns[j] = ColumnBuilder(names[j], as_text).finish(0);
      continue;
    }
    for (std::size_t k = 0; k < ranges.size(); ++k) column_parts[k] = &parts[k][j];
    // nullopt when the parts must be read again as text.
    columns[j] = ColumnBuilder::join(names[j], column_parts, slabs[j], offsets);
  }
  return columns;
}

// threads == 0 picks one thread per 4 MiB of body, at least one and at most the hardware's
// threads: a 10 MiB body gives 10 / 4 = 2 threads.
Table read_table(const ByteSource& source, const Table::ReadOptions& options) {
  const Header header = read_header(source, options);
  std::size_t threads = options.threads;
  if (threads == 0) {
    // header.body is never past the end of the input, so this does not wrap.
    const std::uint64_t body_bytes = source.size() - header.body;
    threads = static_cast<std::size_t>(std::clamp<std::uint64_t>(body_bytes / kMinBytesPerThread, 1,
                                                                 parallel::hardware_threads()));
  }
  const std::vector<RecordRange> ranges =
      split_records(source, header.body, header.body_line, threads);

  std::vector<std::size_t> rows;
  std::vector<std::optional<Column>> columns =
      read_columns(source, ranges, header, header.kept, header.names, false, rows);

  // Columns that turned out to be text after looking numeric: collect their texts again.
  std::vector<std::size_t> pending;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (!columns[j]) pending.push_back(j);
  }
  if (!pending.empty()) {
    std::vector<std::size_t> fields;
    std::vector<std::string> names;
    for (const std::size_t j : pending) {
      fields.push_back(header.kept[j]);
      names.push_back(header.names[j]);
    }
    std::vector<std::size_t> rows_again;
    std::vector<std::optional<Column>> texts =
        read_columns(source, ranges, header, fields, names, true, rows_again);
    // The second read must find the same rows in each range; otherwise its cells would not line up
    // with the first read's.
    if (rows_again != rows) throw ValueError("the results CSV changed while it was read");
    for (std::size_t k = 0; k < pending.size(); ++k) columns[pending[k]] = std::move(texts[k]);
  }

  Table table;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    // Every column is filled by now, by one read or the other.
    table.add_column(std::move(columns[j].value()));
  }
  return table;
}

}  // namespace

Table Table::read_csv(const std::filesystem::path& path, const ReadOptions& options) {
  return read_table(*open_file_bytes(path), options);
}

Table Table::parse_csv(std::string_view text, const ReadOptions& options) {
  return read_table(*memory_bytes(text), options);
}

// The first column sets the table's row count, and every later column must match it.
void Table::add_column(Column column) {
  if (columns_.empty()) {
    rows_ = column.size();
  } else if (column.size() != rows_) {
    throw ValueError("column " + column_label(column) + " has " + std::to_string(column.size()) +
                     " rows, the table " + std::to_string(rows_));
  }
  columns_.push_back(std::move(column));
}

// The first column of that name, or null.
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

namespace {

// Calls visit(value) with each selected cell's value as a real (NaN for a missing cell), the
// column's type resolved once rather than per cell. Nothing for a text column.
template <typename Visit>
void for_reals(const Column& column, const Rows* rows, Visit&& visit) {
  // `cells` is indexed by row when there is a selection and walked in order when there is not;
  // `to_real` turns one cell into a double.
  auto over = [&](auto cells, auto to_real) {
    if (rows == nullptr) {
      for (const auto cell : cells) visit(to_real(cell));
    } else {
      for (const std::uint32_t row : *rows) visit(to_real(cells[row]));
    }
  };
  switch (column.type()) {
    case ColumnType::kInteger:
      over(column.integer_cells(), [](std::int64_t v) { return static_cast<double>(v); });
      break;
    case ColumnType::kReal:
      over(column.real_cells(), [](double v) { return v; });
      break;
    case ColumnType::kBoolean:
      over(column.boolean_cells(),
           [](std::int8_t v) { return v < 0 ? kNaN : static_cast<double>(v); });
      break;
    case ColumnType::kText:
      break;
  }
}

// A real's place in the ascending order of reals, as an unsigned integer (NaN excluded).
std::uint64_t order_key(double value) {
  // Flipping the bits gives an unsigned order that matches the order of the reals. A negative has
  // every bit inverted, so a larger magnitude gives a smaller key; a non-negative gets the sign
  // bit set, which puts it above every negative. -0.0 therefore sorts just below +0.0.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

}  // namespace

// Counts cells that equal 0 as reals: integer 0, real 0.0 or -0.0, boolean false. A text column
// gives 0, since for_reals visits nothing.
std::int64_t false_count(const Column& column, const Rows* rows) {
  std::int64_t count = 0;
  for_reals(column, rows, [&count](double v) { count += v == 0.0 ? 1 : 0; });
  return count;
}

// Counts cells equal to 1: integer 1, real 1.0, boolean true.
std::int64_t true_count(const Column& column, const Rows* rows) {
  std::int64_t count = 0;
  for_reals(column, rows, [&count](double v) { count += v == 1.0 ? 1 : 0; });
  return count;
}

// Integer cells are added exactly, with the overflow flag kept across all rows. Booleans give the
// count of trues. Reals are added with compensation, skipping NaN, then truncated toward zero, so
// 2.7 gives 2 and -2.7 gives -2. A column holding both +inf and -inf sums to NaN.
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
  for_reals(column, rows, [&sum](double v) {
    if (!std::isnan(v)) sum.add(v);
  });
  const double total = sum.value();
  if (std::isnan(total)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(total)) throw ValueError("cannot convert float infinity to integer");
  const double truncated = std::trunc(total);
  // -2^63 and 2^63 are exact doubles; the truncated sum must be at least the first and below the
  // second to fit in int64.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) {
    throw ValueError("the sum of column " + column_label(column) + " is beyond 64 bits");
  }
  return static_cast<std::int64_t>(truncated);
}

// Missing cells are skipped, so the result can be shorter than the selection; the reserve is an
// upper bound.
std::vector<double> numeric_values(const Column& column, const Rows* rows) {
  if (column.type() == ColumnType::kText) throw_text_column(column);
  std::vector<double> values;
  values.reserve(rows == nullptr ? column.size() : rows->size());
  for_reals(column, rows, [&values](double v) {
    if (!std::isnan(v)) values.push_back(v);
  });
  return values;
}

std::size_t value_count(const Column& column, const Rows* rows) {
  if (column.type() == ColumnType::kText) throw_text_column(column);
  std::size_t count = 0;
  for_reals(column, rows, [&count](double v) { count += std::isnan(v) ? 0 : 1; });
  return count;
}

// NaN when no cell has a value.
double mean_of(const Column& column, const Rows* rows) {
  if (column.type() == ColumnType::kText) throw_text_column(column);
  Sum sum;
  std::size_t count = 0;
  for_reals(column, rows, [&](double v) {
    if (std::isnan(v)) return;
    sum.add(v);
    ++count;
  });
  return count == 0 ? kNaN : sum.value() / static_cast<double>(count);
}

// `ranks` are 0-based positions among the non-missing values in ascending order. A first pass
// counts the values in each of 65536 buckets, keyed by the top 16 bits of order_key. A second pass
// gathers only the buckets the ranks fall in, and selects within them. Values {3, 1, 2}, rank 1:
// 1.0's bucket holds one value, so the search moves past it with below = 1, stops at 2.0's bucket
// with a rank of 0 within it, and gives 2.
std::vector<double> order_statistics(const Column& column, const Rows* rows,
                                     std::span<const std::size_t> ranks) {
  if (column.type() == ColumnType::kText) throw_text_column(column);
  // First pass: how many values each bucket of leading key bits holds.
  constexpr int kShift = 48;
  std::vector<std::uint32_t> counts(std::size_t{1} << (64 - kShift), 0);
  for_reals(column, rows, [&counts](double v) {
    if (!std::isnan(v)) ++counts[order_key(v) >> kShift];
  });
  // Each rank's bucket, and its rank among that bucket's values.
  std::vector<std::size_t> buckets;
  std::vector<std::pair<std::size_t, std::size_t>> places;  // (index into buckets, rank within)
  for (const std::size_t rank : ranks) {
    std::size_t below = 0;
    std::size_t bucket = 0;
    while (bucket < counts.size() && below + counts[bucket] <= rank) below += counts[bucket++];
    if (bucket == counts.size()) throw std::out_of_range("rank beyond the column's values");
    // Ranks that fall in the same bucket share one gathered list.
    const auto found = std::find(buckets.begin(), buckets.end(), bucket);
    places.emplace_back(static_cast<std::size_t>(found - buckets.begin()), rank - below);
    if (found == buckets.end()) buckets.push_back(bucket);
  }
  // Second pass: the values of those buckets, then selection within each.
  std::vector<std::vector<double>> members(buckets.size());
  for (std::size_t b = 0; b < buckets.size(); ++b) members[b].reserve(counts[buckets[b]]);
  for_reals(column, rows, [&](double v) {
    if (std::isnan(v)) return;
    const std::uint64_t bucket = order_key(v) >> kShift;
    // A value can match at most one bucket, since buckets are distinct.
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      if (buckets[b] == bucket) members[b].push_back(v);
    }
  });
  std::vector<double> out;
  out.reserve(ranks.size());
  for (const auto& [b, within] : places) {
    auto& values = members[b];
    // nth_element only reorders the list, so later ranks in the same bucket are still found
    // correctly.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(within),
                     values.end());
    out.push_back(values[within]);
  }
  return out;
}

// NaN is not skipped here; an empty span gives NaN.
double mean(std::span<const double> values) {
  if (values.empty()) return kNaN;
  Sum sum;
  for (const double v : values) sum.add(v);
  return sum.value() / static_cast<double>(values.size());
}

// An even count averages the middle two: {1, 2, 3, 4} gives 2.5.
double median_of_sorted(std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return kNaN;
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// Linear interpolation at position h = (n - 1) * q: for n = 5 and q = 0.3, h = 1.2 gives sorted[1]
// + 0.2 * (sorted[2] - sorted[1]). When h is whole or at the last index or beyond, a single value
// is returned, clamped to the last.
double quantile_of_sorted(std::span<const double> sorted, double q) {
  const std::size_t n = sorted.size();
  if (n == 0) return kNaN;
  const double h = static_cast<double>(n - 1) * q;
  const double whole = std::floor(h);
  const auto i = static_cast<std::size_t>(whole);
  if (h == whole || i + 1 >= n) return sorted[std::min(i, n - 1)];
  return sorted[i] + (h - whole) * (sorted[i + 1] - sorted[i]);
}

// Groups come in ascending value order and missing cells belong to no group. Each group is
// labelled with its first row's text_form and flagged empty for an empty text, false or zero.
std::vector<Group> group_rows(const Column& column) {
  std::vector<Group> groups;
  const std::size_t n = column.size();
  auto add_group = [&](Rows rows, bool empty_value) {
    // `rows` is never empty here, so front() is valid.
    Group group{column.text_form(rows.front()), empty_value, std::move(rows)};
    groups.push_back(std::move(group));
  };
  switch (column.type()) {
    case ColumnType::kText: {
      // Count the rows of each code, then lay the rows out by code (file order kept).
      const auto& dictionary = column.dictionary_;
      // Counting first lets each code's row list be reserved exactly; rows are pushed in row
      // order, so each group keeps file order.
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
      groups.reserve(order.size());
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
      // False comes before true, and only false is flagged as an empty value.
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
        // Sorting (value, row) pairs keeps each group's rows in ascending order.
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
          // The comparison treats -0.0 and 0.0 as equal, so they form one group; its label is
          // taken from its lowest row.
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

// to_chars in fixed notation with `places` digits rounds the exact binary value, so 2.675, stored
// slightly below 2.675, gives 2.67 at two places. Parsing that text back gives the rounded double.
// Infinities and NaN come back unchanged, as does a value whose text does not fit the 512-byte
// buffer.
double round_half_even(double value, int places) {
  if (!std::isfinite(value)) return value;
  std::array<char, 512> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::fixed, places);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  const char* begin = buffer.data();
  // The sign is stripped before parsing and put back after it.
  const bool negative = *begin == '-';
  if (negative) ++begin;
  std::from_chars(begin, written.ptr, rounded);
  return negative ? -rounded : rounded;
}

}  // namespace veltrix_tester::scorecard
