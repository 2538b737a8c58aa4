// CSV files in the RFC 4180 form, with the delimiter as a parameter (the results CSV uses ",",
// the test-case CSV ";").
//
// Reading streams: `Reader` hands out one record at a time, each a list of fields viewed in a
// buffer that the record owns and reuses, so a file of any size is read in one pass without a
// heap allocation per field. The rules:
//   - the input is UTF-8 text; a leading byte-order mark is dropped; other bytes pass through
//     unchecked;
//   - records end at LF, CR LF or CR; fields are separated by the delimiter;
//   - a field may be enclosed in double quotes, inside which delimiters and line ends belong
//     to the field and two double quotes stand for one; characters that follow the closing
//     quote up to the next delimiter or line end are kept as written; a quote inside an
//     unquoted field is an ordinary character; there is no other escape character, and white
//     space around fields is kept;
//   - blank lines (nothing but spaces and tabs before the line end) are skipped wherever they
//     stand; a line holding only "" is a record of one empty field;
//   - a quoted field still open at the end of the input is an error.
// A strict reader (Strictness::kStrict, for files written by hand such as the test-case CSV)
// also refuses, naming the line, a closing quote followed by anything but the delimiter or the
// line end (a quote left open inside a row would otherwise swallow the cells after it) and
// bytes that are not UTF-8.
// Padding short records and checking long ones is the caller's business.
//
// Writing quotes a field only when it must (it holds the delimiter, a double quote, CR or LF)
// and doubles the quotes inside it; a record that would otherwise read back as a blank line
// (a single empty or all-blank field) is quoted too.
//
// Readers and writers are single-threaded objects; distinct objects may be used on distinct
// threads. The free functions are pure.
#ifndef VELTRIX_TESTER_CORE_CSV_H_
#define VELTRIX_TESTER_CORE_CSV_H_

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix_tester::csv {

// One record as read. Its fields are views into the record's own buffer and stay valid until
// the record is read into again or destroyed.
class Record {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The field at `index` (index < size()).
  std::string_view operator[](std::size_t index) const;
  // The 1-based line of the input on which the record starts.
  std::size_t line() const { return line_; }
  // Copies of all fields.
  std::vector<std::string> strings() const;

 private:
  friend class Reader;
  std::string buffer_;
  std::vector<std::size_t> ends_;
  std::size_t line_ = 0;
};

// How much a reader checks beyond the rules every reader follows.
enum class Strictness {
  kLenient,  // text after a closing quote is kept, bytes pass through unchecked
  kStrict,   // both are errors naming the line
};

class Reader {
 public:
  // Reads records from `input`, which must outlive the reader.
  explicit Reader(std::istream& input, char delimiter = ',',
                  Strictness strictness = Strictness::kLenient);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next record into `record` and returns true, or returns false at the end of the
  // input. Throws ValueError for a quoted field that is never closed (and, when strict, for
  // text after a closing quote and for bytes that are not UTF-8), FileSystemError when the input
  // cannot be read. The messages name the line.
  bool next(Record& record);

 private:
  bool fill();
  void skip_bom();
  void read_field(Record& record, bool& quoted);
  void check_utf8(const Record& record) const;

  std::istream& input_;
  char delimiter_;
  Strictness strictness_;
  std::vector<char> chunk_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_start_ = true;
  bool exhausted_ = false;
  std::size_t line_ = 1;
};

// A file opened for reading records. Throws FileNotFoundError when the path does not exist,
// FileSystemError when it is a folder or cannot be opened ("[Errno 2] No such file or
// directory: 'x.csv'").
class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path, char delimiter = ',',
                      Strictness strictness = Strictness::kLenient);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // As Reader::next.
  bool next(Record& record) { return reader_.next(record); }

 private:
  std::ifstream file_;
  Reader reader_;
};

// Calls `on_record` with each record of the file, in order. Errors as FileReader and Reader.
void for_each_record(const std::filesystem::path& path, char delimiter,
                     const std::function<void(const Record&)>& on_record);

// The field as written: quoted (with inner quotes doubled) only when it holds the delimiter,
// a double quote, CR or LF.
std::string format_field(std::string_view field, char delimiter = ',');

// Writes records to a stream, each ended by `line_end`. What it writes is valid UTF-8: each byte
// of a field that does not start a valid UTF-8 sequence is written as U+FFFD.
class Writer {
 public:
  // `output` must outlive the writer.
  explicit Writer(std::ostream& output, char delimiter = ',', std::string line_end = "\n");

  // Writes one record. A record of one field that is empty or only spaces and tabs is written
  // quoted, so that it does not read back as a blank line. Throws FileSystemError when the
  // stream fails.
  void write_row(std::span<const std::string_view> fields);
  void write_row(const std::vector<std::string>& fields);
  void write_row(std::initializer_list<std::string_view> fields);

 private:
  std::ostream& output_;
  char delimiter_;
  std::string line_end_;
  std::string line_;
};

}  // namespace veltrix_tester::csv

#endif  // VELTRIX_TESTER_CORE_CSV_H_
