/*
 * Streams CSV through one fixed 64 KiB chunk. Reader::fill refills chunk_ and resets pos_ and
 * end_. read_field copies one field's bytes into the record's shared buffer, and next appends that
 * field's end offset to ends_, so Record::operator[] can slice fields out without an allocation
 * per field. line_ advances at every line end consumed, including those inside quoted fields, so
 * Record::line and error messages name real input lines. A strict reader adds a check on what
 * follows a closing quote and a UTF-8 scan of each finished record. Writer builds each row in a
 * reused string and writes it in one call.
 */
#include "veltrix_tester/core/csv.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/core/visible_text.h"

namespace veltrix_tester::csv {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

bool is_blank_line(std::string_view value) {
  for (const char c : value) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

std::ifstream open_input(const std::filesystem::path& path) {
  std::error_code code;
  const auto status = std::filesystem::status(path, code);
  // The error_code form reports a missing path as not_found instead of throwing, so it can become
  // a FileNotFoundError with an ENOENT message.
  if (status.type() == std::filesystem::file_type::not_found) {
    throw FileNotFoundError(errno_message(ENOENT, path));
  }
  if (status.type() == std::filesystem::file_type::directory) {
    throw FileSystemError(errno_message(EISDIR, path));
  }
  // errno is cleared first so that an old value is not reported; EIO is used when the failed open
  // leaves errno at zero.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    const int error = errno != 0 ? errno : EIO;
    if (error == ENOENT) throw FileNotFoundError(errno_message(error, path));
    throw FileSystemError(errno_message(error, path));
  }
  return file;
}

// The offset of the first byte of `text` that does not start a valid UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF included), or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // ASCII, the common case
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    bool valid = true;
    text::next_code_point(text, pos, &valid);
    if (!valid) return start;
  }
  return std::string_view::npos;
}

// The number of line ends in `text` (CR LF counts once).
std::size_t line_ends_in(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR counts only when no LF follows it, so "a\r\nb" holds one line end and "a\rb\n" holds
    // two.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++count;
    }
  }
  return count;
}

std::string hex_byte(unsigned char value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  // The high nibble comes first, so 0xC3 becomes "0xC3".
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0xF];
}

}  // namespace

std::string_view Record::operator[](std::size_t index) const {
  // ends_ holds the end offset of each field in buffer_, and each field starts where the one
  // before ended. With buffer "abc" and ends {1, 3}, field 1 is "bc".
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(buffer_).substr(begin, ends_[index] - begin);
}

std::vector<std::string> Record::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

Reader::Reader(std::istream& input, char delimiter, Strictness strictness)
    : input_(input), delimiter_(delimiter), strictness_(strictness), chunk_(kChunkBytes) {}

// Reads up to one chunk and sets pos_ back to 0, so the previous chunk must already be used up. A
// short read marks the stream exhausted, and after that every call returns false without reading
// again. A read that ends exactly on a chunk boundary is caught by the next call, which reads
// nothing.
bool Reader::fill() {
  if (exhausted_) return false;
  input_.read(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
  if (input_.bad()) throw FileSystemError("cannot read the CSV input");
  const auto count = static_cast<std::size_t>(input_.gcount());
  pos_ = 0;
  end_ = count;
  if (count < chunk_.size()) exhausted_ = true;
  return count > 0;
}

void Reader::skip_bom() {
  if (!fill()) return;
  // Only the first fill is looked at. An input shorter than three bytes keeps every byte.
  if (end_ >= 3 && chunk_[0] == '\xEF' && chunk_[1] == '\xBB' && chunk_[2] == '\xBF') pos_ = 3;
}

// Appends one field to the record's buffer and leaves pos_ on the delimiter or line end that
// stopped it, or at the end of the input. next() consumes that character. Runs of plain bytes are
// appended in bulk, not one char at a time.
void Reader::read_field(Record& record, bool& quoted) {
  // At the end of the input nothing is appended, which makes the field empty.
  if (pos_ == end_ && !fill()) return;
  std::string& out = record.buffer_;
  if (chunk_[pos_] == '"') {
    quoted = true;
    ++pos_;
    // The line where the quote opened, kept for the error message, because line_ moves on with
    // each line end inside the field.
    const std::size_t start_line = line_;
    while (true) {
      if (pos_ == end_ && !fill()) {
        throw ValueError("unterminated quoted field starting on line " +
                         std::to_string(start_line));
      }
      const char* data = chunk_.data();
      const char* p = data + pos_;
      const char* e = data + end_;
      const char* q = p;
      while (q < e && *q != '"' && *q != '\n' && *q != '\r') ++q;
      out.append(p, q);
      pos_ = static_cast<std::size_t>(q - data);
      // The run reached the end of the chunk without a stop character, so loop to refill and go on
      // scanning.
      if (q == e) continue;
      const char c = *q;
      ++pos_;
      if (c == '\n') {
        out += '\n';
        ++line_;
      } else if (c == '\r') {
        out += '\r';
        // Inside quotes, CR LF is kept as both bytes but counted as one line. The LF may start the
        // next chunk, which is why it may refill here.
        if ((pos_ < end_ || fill()) && chunk_[pos_] == '\n') {
          out += '\n';
          ++pos_;
        }
        ++line_;
      } else if ((pos_ < end_ || fill()) && chunk_[pos_] == '"') {
        out += '"';
        ++pos_;
      } else {
        break;  // the closing quote
      }
    }
    // Only the single character after the closing quote is checked, and the end of the input is
    // accepted there.
    if (strictness_ == Strictness::kStrict && (pos_ < end_ || fill())) {
      const char c = chunk_[pos_];
      if (c != delimiter_ && c != '\n' && c != '\r') {
        throw ValueError("malformed CSV on line " + std::to_string(line_) +
                         ": a closing quote is followed by other text (a quote inside a quoted "
                         "cell is written as two quotes)");
      }
    }
  }
  // An unquoted field, or what follows a closing quote, runs to the delimiter or the line end.
  while (pos_ < end_ || fill()) {
    const char* data = chunk_.data();
    const char* p = data + pos_;
    const char* e = data + end_;
    const char* q = p;
    while (q < e && *q != delimiter_ && *q != '\n' && *q != '\r') ++q;
    out.append(p, q);
    pos_ = static_cast<std::size_t>(q - data);
    // Stopped on a delimiter or line end inside the chunk, so it is left for next(). Otherwise the
    // chunk ran out and the field goes on in the next one.
    if (q != e) return;
  }
}

// The outer loop starts again after a skipped blank line. The buffer and ends are cleared so the
// caller's record is reused.
bool Reader::next(Record& record) {
  if (at_start_) {
    at_start_ = false;
    skip_bom();
  }
  while (true) {
    record.buffer_.clear();
    record.ends_.clear();
    // The input ends before any field, so there is no record.
    if (pos_ == end_ && !fill()) return false;
    record.line_ = line_;
    bool any_quoted = false;
    while (true) {
      bool quoted = false;
      read_field(record, quoted);
      any_quoted = any_quoted || quoted;
      // An end offset is pushed even for an empty field, so an empty line gives one empty field.
      record.ends_.push_back(record.buffer_.size());
      if (pos_ == end_ && !fill()) break;  // the input ends the record
      const char c = chunk_[pos_++];
      if (c == delimiter_) continue;
      // CR LF is taken as one line end; a lone CR or LF ends the record too.
      if (c == '\r' && (pos_ < end_ || fill()) && chunk_[pos_] == '\n') ++pos_;
      ++line_;
      break;
    }
    // One unquoted field of only spaces and tabs is a blank line and is read past. A line holding
    // "" was quoted, so it is kept as one empty field.
    if (!any_quoted && record.ends_.size() == 1 && is_blank_line(record.buffer_)) continue;
    if (strictness_ == Strictness::kStrict) check_utf8(record);
    return true;
  }
}

// Reports the input line of the first bad byte. Starting from the record's first line, it adds the
// line ends held in the earlier fields and in the bad field before that byte.
void Reader::check_utf8(const Record& record) const {
  std::size_t line = record.line_;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string_view field = record[i];
    const std::size_t bad = first_invalid_utf8(field);
    if (bad == std::string_view::npos) {
      line += line_ends_in(field);  // only quoted cells hold line ends
      continue;
    }
    line += line_ends_in(field.substr(0, bad));
    throw ValueError("line " + std::to_string(line) + " is not valid UTF-8 (byte " +
                     hex_byte(static_cast<unsigned char>(field[bad])) +
                     "); save the file as UTF-8");
  }
}

FileReader::FileReader(const std::filesystem::path& path, char delimiter, Strictness strictness)
    : file_(open_input(path)), reader_(file_, delimiter, strictness) {}

void for_each_record(const std::filesystem::path& path, char delimiter,
                     const std::function<void(const Record&)>& on_record) {
  FileReader reader(path, delimiter);
  Record record;
  while (reader.next(record)) on_record(record);
}

// With ',' as the delimiter, a"b becomes "a""b" and a,b becomes "a,b". Plain text is returned as
// it is.
std::string format_field(std::string_view field, char delimiter) {
  bool needs_quotes = false;
  for (const char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Writer::Writer(std::ostream& output, char delimiter, std::string line_end)
    : output_(output), delimiter_(delimiter), line_end_(std::move(line_end)) {}

// line_ is kept between rows, so its storage is reused.
void Writer::write_row(std::span<const std::string_view> fields) {
  line_.clear();
  // A lone blank field is wrapped in quotes directly. format_field would leave it bare, and it
  // would then read back as a blank line that readers skip.
  if (fields.size() == 1 && is_blank_line(fields[0])) {
    line_ += '"';
    line_ += fields[0];
    line_ += '"';
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line_ += delimiter_;
      // Fields pass through text::valid_utf8 before quoting, so the check for characters that need
      // quotes looks at the text that is actually written.
      line_ += format_field(text::valid_utf8(fields[i]), delimiter_);
    }
  }
  line_ += line_end_;
  // The whole row goes out in one write, and a failed stream is reported once the write is done.
  output_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  if (!output_) throw FileSystemError("cannot write the CSV output");
}

void Writer::write_row(const std::vector<std::string>& fields) {
  // The views point into the caller's strings, which stay alive for the whole call.
  std::vector<std::string_view> views(fields.begin(), fields.end());
  write_row(std::span<const std::string_view>(views));
}

void Writer::write_row(std::initializer_list<std::string_view> fields) {
  write_row(std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace veltrix_tester::csv
