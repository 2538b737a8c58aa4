// The records of a results CSV, read by byte ranges so that several threads can share one file.
//
// The rules are those of csv::Reader: comma-separated fields; a field that starts with a quote
// runs to the closing quote (a doubled quote inside stands for one; line breaks inside belong to
// the field) and any text after the closing quote up to the next comma or line end is kept; a
// quote anywhere else is an ordinary character; a record ends at LF, CR or CR LF; a line of
// nothing but blanks and tabs is no record; a UTF-8 byte-order mark at the very start is
// skipped. Line numbers count LF, CR and CR LF alike, inside quoted fields too.
//
// Where a record starts cannot be told from the bytes around an offset: a line break may sit
// inside a quoted field. `split_records` finds out without a sequential pass: each thread runs
// the quoting automaton over its piece of the input once from every state the piece could start
// in, and the pieces' end states are then chained from the first piece, whose state is known.
//
// A ByteSource may be read from any number of threads at once. A RecordReader belongs to one
// thread at a time.
#ifndef VELTRIX_TESTER_RESULTS_CSV_READER_H_
#define VELTRIX_TESTER_RESULTS_CSV_READER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace veltrix_tester::scorecard {

// The bytes of an input, by offset.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The input's length, fixed when the source was opened.
  virtual std::uint64_t size() const = 0;
  // Copies the bytes [offset, offset + count) into `out`; requires offset + count <= size().
  // ValueError when the input has become shorter than that, FileSystemError when it cannot be
  // read.
  virtual void read_at(std::uint64_t offset, char* out, std::size_t count) const = 0;
};

// The file at `path`, open until the source is destroyed. FileNotFoundError when it does not
// exist, FileSystemError for a folder or a file that cannot be opened ("[Errno N] ...: 'path'").
std::unique_ptr<ByteSource> open_file_bytes(const std::filesystem::path& path);
// Text in memory, which must outlive the source.
std::unique_ptr<ByteSource> memory_bytes(std::string_view text);

// Reads, one after the other, the records that start at offsets in [begin, stop) of a source;
// the last of them may run on past `stop`. `begin` must be the start of the input or where a
// record starts; `line` is the line it is on.
class RecordReader {
 public:
  RecordReader(const ByteSource& source, std::uint64_t begin, std::uint64_t stop, std::size_t line);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Moves to the next record and gives the line it starts on; false when no further record
  // starts before `stop`. ValueError "unterminated quoted field starting on line N" when the
  // input ends inside a quoted field; the source's errors pass through.
  bool next(std::size_t& line);
  // The number of fields of the current record.
  std::size_t size() const { return spans_.size(); }
  // The field at `index` (< size()) of the current record, valid until the next call to
  // next(). A field is decoded (quotes removed) only when asked for.
  std::string_view operator[](std::size_t index) { return decode(spans_[index]); }
  // Where the input after the current record starts, and the line it is on.
  std::uint64_t offset() const { return base_ + pos_; }
  std::size_t line() const { return line_; }

 private:
  struct Span {
    std::size_t begin;  // the first byte, the opening quote of a quoted field
    std::size_t end;    // one past the last byte
    bool quoted;
  };

  bool fill();
  bool scan_record();
  std::string_view decode(Span& span);

  const ByteSource& source_;
  std::uint64_t stop_;
  std::uint64_t base_;  // the input offset of block_[0]
  std::vector<char> block_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool exhausted_ = false;
  std::size_t line_;
  std::vector<Span> spans_;
};

// A stretch of the input holding whole records: those that start in [begin, stop). The last of
// them may run on past `stop`; no record starts between one range's `stop` and the next
// range's `begin`.
struct RecordRange {
  std::uint64_t begin;  // where its first record (or blank line) starts
  std::uint64_t stop;   // the end of the piece of the input the range was found in
  std::size_t line;     // the line `begin` is on
  std::size_t records;  // at least the records it holds, blank lines included; 0 when the
                        // input was not cut (a single range), where they were not counted
};

// Cuts the input from `begin` (the start of the input, or where a record starts, on line
// `line`) to its end into at most `parts` ranges in order, of about equal size, each starting
// where a record starts, and without empty ones: reading them in order reads the records a
// single RecordReader from `begin` would (a byte-order mark at the start of the input is
// skipped). Uses `parts` threads; with one part the input is not read at all.
std::vector<RecordRange> split_records(const ByteSource& source, std::uint64_t begin,
                                       std::size_t line, std::size_t parts);

}  // namespace veltrix_tester::scorecard

#endif  // VELTRIX_TESTER_RESULTS_CSV_READER_H_
