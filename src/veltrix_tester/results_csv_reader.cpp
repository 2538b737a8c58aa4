#include "veltrix_tester/results_csv_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/parallel.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::scorecard {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

[[noreturn]] void throw_changed() { throw ValueError("the results CSV changed while it was read"); }

class FileBytes : public ByteSource {
 public:
  explicit FileBytes(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      if (error == ENOENT) throw FileNotFoundError(errno_message(error, path));
      throw FileSystemError(errno_message(error, path));
    }
    struct stat info {};
    const int error = ::fstat(fd_, &info) != 0 ? errno : (S_ISDIR(info.st_mode) ? EISDIR : 0);
    if (error != 0) {
      ::close(fd_);
      throw FileSystemError(errno_message(error, path));
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~FileBytes() override { ::close(fd_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  std::uint64_t size() const override { return size_; }

  void read_at(std::uint64_t offset, char* out, std::size_t count) const override {
    while (count > 0) {
      const ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError(errno_message(errno, path_));
      }
      if (got == 0) throw_changed();
      out += got;
      offset += static_cast<std::uint64_t>(got);
      count -= static_cast<std::size_t>(got);
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class MemoryBytes : public ByteSource {
 public:
  explicit MemoryBytes(std::string_view text) : text_(text) {}
  std::uint64_t size() const override { return text_.size(); }
  void read_at(std::uint64_t offset, char* out, std::size_t count) const override {
    if (offset > text_.size() || count > text_.size() - offset) throw_changed();
    std::memcpy(out, text_.data() + offset, count);
  }

 private:
  std::string_view text_;
};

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

bool is_blank_line(std::string_view value) {
  for (const char c : value) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// ---- The quoting automaton ----

// Where the reading stands after a byte. Only quotes, commas, LF and CR change it, apart from
// the first ordinary byte of a field.
enum State : std::uint8_t {
  kRecordStart,    // a record starts at the next byte
  kFieldStart,     // after a comma
  kUnquoted,       // inside an unquoted field, or after the closing quote of a quoted one
  kQuoted,         // inside a quoted field
  kQuoteInQuoted,  // after a quote inside a quoted field: closing, unless a quote follows
  kAfterCr,        // after the CR that ends a record: the record starts next, or after an LF
  kStateCount
};
enum ByteClass : std::uint8_t { kQuote, kComma, kLf, kCr };

constexpr std::array<std::array<std::uint8_t, 4>, kStateCount> kNext = {{
    {kQuoted, kFieldStart, kRecordStart, kAfterCr},    // kRecordStart
    {kQuoted, kFieldStart, kRecordStart, kAfterCr},    // kFieldStart
    {kUnquoted, kFieldStart, kRecordStart, kAfterCr},  // kUnquoted
    {kQuoteInQuoted, kQuoted, kQuoted, kQuoted},       // kQuoted
    {kQuoted, kFieldStart, kRecordStart, kAfterCr},    // kQuoteInQuoted
    {kQuoted, kFieldStart, kRecordStart, kAfterCr},    // kAfterCr
}};
// After one or more ordinary bytes.
constexpr std::array<std::uint8_t, kStateCount> kAfterOrdinary = {kUnquoted, kUnquoted, kUnquoted,
                                                                  kQuoted,   kUnquoted, kUnquoted};

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// What one piece of the input does from each state it may start in.
struct PieceScan {
  std::array<std::uint8_t, kStateCount> end_state{};
  std::array<std::uint64_t, kStateCount> first_start{};  // the first record start, or kNone
  std::array<std::size_t, kStateCount> lines_before_first{};
  std::array<std::size_t, kStateCount> starts{};  // record starts seen
  std::size_t lines = 0;                          // line breaks in the piece
};

// Runs the automaton over a piece from all six states at once. Start states that reach the same
// state go the same way from then on, so they share a lane; in practice a few fields into the
// piece a single lane is left.
class PieceScanner {
 public:
  explicit PieceScanner(std::uint64_t begin) : after_previous_(begin) {
    for (std::uint8_t s = 0; s < kStateCount; ++s) {
      lanes_[s] = Lane{s, 0};
      lane_of_[s] = s;
      scan_.first_start[s] = kNone;
    }
    lane_count_ = kStateCount;
    firsts_missing_ = kStateCount;
    found(kRecordStart, begin);
  }

  // The interesting byte at `offset` of class `c`; `next_is_lf` tells whether an LF follows it.
  void byte(std::uint64_t offset, ByteClass c, bool next_is_lf) {
    const bool gap = offset > after_previous_;
    if (lane_count_ == 1) {
      std::uint8_t state = lanes_[0].state;
      if (state == kAfterCr && (gap || c != kLf)) found(0, after_previous_);
      if (c == kLf || (c == kCr && !next_is_lf)) ++scan_.lines;
      if (gap) state = kAfterOrdinary[state];
      state = kNext[state][c];
      lanes_[0].state = state;
      if (c == kLf && state == kRecordStart) found(0, offset + 1);
      after_previous_ = offset + 1;
      return;
    }
    for (std::uint8_t l = 0; l < lane_count_; ++l) {
      if (lanes_[l].state == kAfterCr && (gap || c != kLf)) found(l, after_previous_);
    }
    if (c == kLf || (c == kCr && !next_is_lf)) ++scan_.lines;
    for (std::uint8_t l = 0; l < lane_count_; ++l) {
      std::uint8_t state = lanes_[l].state;
      if (gap) state = kAfterOrdinary[state];
      state = kNext[state][c];
      lanes_[l].state = state;
      if (c == kLf && state == kRecordStart) found(l, offset + 1);
    }
    after_previous_ = offset + 1;
    if (lane_count_ > 1) merge_lanes();
  }

  // The piece ends before `end`.
  PieceScan finish(std::uint64_t end) {
    if (end > after_previous_) {
      for (std::uint8_t l = 0; l < lane_count_; ++l) {
        if (lanes_[l].state == kAfterCr) found(l, after_previous_);
        lanes_[l].state = kAfterOrdinary[lanes_[l].state];
      }
    }
    for (std::uint8_t s = 0; s < kStateCount; ++s) {
      const Lane& lane = lanes_[lane_of_[s]];
      scan_.end_state[s] = lane.state;
      scan_.starts[s] =
          static_cast<std::size_t>(static_cast<std::int64_t>(lane.starts) + starts_offset_[s]);
    }
    return scan_;
  }

 private:
  struct Lane {
    std::uint8_t state;
    std::size_t starts;  // record starts seen since the lane began
  };

  // A record starts at `offset` for the start states of lane `l`.
  void found(std::uint8_t l, std::uint64_t offset) {
    ++lanes_[l].starts;
    if (firsts_missing_ != 0) first_found(l, offset);
  }

  [[gnu::noinline]] void first_found(std::uint8_t l, std::uint64_t offset) {
    for (std::uint8_t s = 0; s < kStateCount; ++s) {
      if (lane_of_[s] == l && scan_.first_start[s] == kNone) {
        scan_.first_start[s] = offset;
        scan_.lines_before_first[s] = scan_.lines;
        --firsts_missing_;
      }
    }
  }

  void merge_lanes() {
    for (std::uint8_t i = 0; i < lane_count_; ++i) {
      for (std::uint8_t j = static_cast<std::uint8_t>(i + 1); j < lane_count_;) {
        if (lanes_[j].state != lanes_[i].state) {
          ++j;
          continue;
        }
        // Lane j joins lane i; the last lane takes j's place.
        const std::uint8_t last = static_cast<std::uint8_t>(lane_count_ - 1);
        for (std::uint8_t s = 0; s < kStateCount; ++s) {
          if (lane_of_[s] == j) {
            starts_offset_[s] += static_cast<std::int64_t>(lanes_[j].starts) -
                                 static_cast<std::int64_t>(lanes_[i].starts);
            lane_of_[s] = i;
          } else if (lane_of_[s] == last) {
            lane_of_[s] = j;
          }
        }
        lanes_[j] = lanes_[last];
        --lane_count_;
      }
    }
  }

  std::array<Lane, kStateCount> lanes_{};
  std::uint8_t lane_count_ = 0;
  std::array<std::uint8_t, kStateCount> lane_of_{};        // the lane of each start state
  std::array<std::int64_t, kStateCount> starts_offset_{};  // its starts minus its lane's
  std::uint8_t firsts_missing_ = 0;
  std::uint64_t after_previous_;
  PieceScan scan_;
};

ByteClass class_of(char c) {
  switch (c) {
    case '"':
      return kQuote;
    case ',':
      return kComma;
    case '\n':
      return kLf;
    default:
      return kCr;
  }
}

bool is_interesting(char c) { return c == '"' || c == ',' || c == '\n' || c == '\r'; }

PieceScan scan_piece(const ByteSource& source, std::uint64_t begin, std::uint64_t end) {
  PieceScanner scanner(begin);
  std::vector<char> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, end - begin)) + 1);
  const std::uint64_t size = source.size();
  for (std::uint64_t at = begin; at < end;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, end - at));
    const bool peek = at + count < size;
    source.read_at(at, block.data(), count + (peek ? 1 : 0));
    if (!peek) block[count] = '\0';
    const char* data = block.data();
    auto visit = [&](std::size_t p) {
      scanner.byte(at + p, class_of(data[p]), data[p + 1] == '\n');
    };
    std::size_t p = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; p + 16 <= count; p += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
      const __m128i hits =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, comma)),
                       _mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      while (mask != 0) {
        visit(p + static_cast<std::size_t>(__builtin_ctz(mask)));
        mask &= mask - 1;
      }
    }
#endif
    for (; p < count; ++p) {
      if (is_interesting(data[p])) visit(p);
    }
    at += count;
  }
  return scanner.finish(end);
}

}  // namespace

std::unique_ptr<ByteSource> open_file_bytes(const std::filesystem::path& path) {
  return std::make_unique<FileBytes>(path);
}

std::unique_ptr<ByteSource> memory_bytes(std::string_view text) {
  return std::make_unique<MemoryBytes>(text);
}

// ---- RecordReader ----

RecordReader::RecordReader(const ByteSource& source, std::uint64_t begin, std::uint64_t stop,
                           std::size_t line)
    : source_(source),
      stop_(stop),
      base_(begin),
      block_(static_cast<std::size_t>(std::clamp<std::uint64_t>(
          source.size() - std::min(begin, source.size()), 1, kBlockBytes))),
      exhausted_(begin >= source.size()),
      line_(line) {
  if (begin == 0 && fill() && end_ >= 3 && block_[0] == '\xEF' && block_[1] == '\xBB' &&
      block_[2] == '\xBF') {
    pos_ = 3;
  }
}

bool RecordReader::next(std::size_t& line) {
  while (true) {
    if (offset() >= stop_) return false;
    if (pos_ == end_ && !fill()) return false;
    const std::size_t start_line = line_;
    while (!scan_record()) {
      // The record runs past the block: keep its start and read on, then scan it again.
      line_ = start_line;
      fill();
    }
    line = start_line;
    if (spans_.size() == 1 && !spans_[0].quoted) {
      const std::string_view only(block_.data() + spans_[0].begin, spans_[0].end - spans_[0].begin);
      if (is_blank_line(only)) continue;
    }
    return true;
  }
}

// Moves the unread bytes to the front of the block (growing it when they fill it) and reads
// more after them. False when nothing more could be read.
bool RecordReader::fill() {
  if (exhausted_) return false;
  if (pos_ > 0) {
    std::memmove(block_.data(), block_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    base_ += pos_;
    pos_ = 0;
  }
  if (end_ == block_.size()) block_.resize(block_.size() * 2);
  const std::uint64_t at = base_ + end_;
  const std::uint64_t size = source_.size();
  const auto count =
      static_cast<std::size_t>(std::min<std::uint64_t>(block_.size() - end_, size - at));
  source_.read_at(at, block_.data() + end_, count);
  end_ += count;
  if (at + count == size) exhausted_ = true;
  return count > 0;
}

// Finds the spans of the record at pos_ and moves pos_ past it and its line end. False, with
// nothing consumed, when the block ends before the record does and more input may follow.
bool RecordReader::scan_record() {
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

// The field's text; a quoted field is decoded in place: its quotes dropped, doubled quotes made
// single, the text after the closing quote kept.
std::string_view RecordReader::decode(Span& span) {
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

// ---- split_records ----

std::vector<RecordRange> split_records(const ByteSource& source, std::uint64_t begin,
                                       std::size_t line, std::size_t parts) {
  const std::uint64_t size = source.size();
  if (begin == 0 && size >= 3) {
    std::array<char, 3> mark{};
    source.read_at(0, mark.data(), mark.size());
    if (mark == std::array<char, 3>{'\xEF', '\xBB', '\xBF'}) begin = 3;
  }
  if (begin >= size) return {};
  const std::uint64_t length = size - begin;
  parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(parts, 1, length));
  if (parts == 1) return {RecordRange{begin, size, line, 0}};

  std::vector<std::uint64_t> bounds(parts + 1);
  for (std::size_t k = 0; k <= parts; ++k) {
    // k * length / parts without overflow.
    bounds[k] = begin + (length / parts) * k + (length % parts) * k / parts;
  }
  std::vector<PieceScan> scans(parts);
  parallel::parallel_for(
      parts, [&](std::size_t k) { scans[k] = scan_piece(source, bounds[k], bounds[k + 1]); });

  // Chain the pieces: the first starts where a record does; each further one starts in the
  // state the one before ends in.
  std::vector<RecordRange> ranges;
  std::uint8_t state = kRecordStart;
  std::size_t piece_line = line;
  for (std::size_t k = 0; k < parts; ++k) {
    const PieceScan& scan = scans[k];
    const std::uint64_t first = scan.first_start[state];
    if (first != kNone && first < bounds[k + 1]) {
      ranges.push_back(RecordRange{first, bounds[k + 1],
                                   piece_line + scan.lines_before_first[state],
                                   scan.starts[state] + 1});
    }
    piece_line += scan.lines;
    state = scan.end_state[state];
  }
  return ranges;
}

}  // namespace veltrix_tester::scorecard
