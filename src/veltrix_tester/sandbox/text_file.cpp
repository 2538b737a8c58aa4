/*
 * Reads a whole file as strictly checked UTF-8 text with line endings unified. `read_text_file`
 * checks the path type first, reads the raw bytes in binary mode, validates them with
 * `check_utf8`, then converts CR and CRLF to LF with `universal_newlines`. Every error goes
 * through `throw_errno`, so errno codes become this program's error types.
 */
#include "veltrix_tester/sandbox/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::sandbox {
namespace {

// ENOENT alone becomes FileNotFoundError; every other code, EISDIR and EIO included, becomes
// FileSystemError with the errno_message text.
[[noreturn]] void throw_errno(int error, const std::filesystem::path& file) {
  const std::string message = errno_message(error, file);
  if (error == ENOENT) throw FileNotFoundError(message);
  throw FileSystemError(message);
}

void check_utf8(const std::string& bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    bool valid = true;
    text::next_code_point(bytes, pos, &valid);
    if (!valid) {
      char byte[8];
      // The byte reported is the first byte of the bad sequence, at its offset in the raw file:
      // "ab\xff" reports 0xff in position 2.
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[start]));
      throw DecodingError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                          std::to_string(start) + ": invalid UTF-8");
    }
  }
}

std::string universal_newlines(const std::string& bytes) {
  // Fast path: text with no CR is returned unchanged.
  if (bytes.find('\r') == std::string::npos) return bytes;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      // A CR followed by LF consumes both, so "a\r\r\nb" becomes "a\n\nb" (one lone CR, then one
      // CRLF).
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

}  // namespace

std::string read_text_file(const std::filesystem::path& file) {
  std::error_code code;
  // The error_code overload keeps status from throwing; a path whose type cannot be read falls
  // through to the open, and that failure's errno is reported.
  const auto status = std::filesystem::status(file, code);
  if (status.type() == std::filesystem::file_type::not_found) throw_errno(ENOENT, file);
  if (status.type() == std::filesystem::file_type::directory) throw_errno(EISDIR, file);
  // errno is cleared so that a stale value is not reported; EIO stands in when the open fails
  // without setting it.
  errno = 0;
  std::ifstream input(file, std::ios::binary);
  if (!input.is_open()) throw_errno(errno != 0 ? errno : EIO, file);
  std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  if (input.bad()) throw_errno(EIO, file);
  // Validation runs before newline conversion, so reported positions are offsets in the file as
  // stored.
  check_utf8(bytes);
  return universal_newlines(bytes);
}

}  // namespace veltrix_tester::sandbox
