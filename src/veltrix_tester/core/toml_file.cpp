/*
 * Wraps toml++ so that callers see the system's own error kinds. read checks the path with
 * std::filesystem, loads the whole file as bytes and hands it to parse. parse turns a
 * toml::parse_error into a one-line TomlSyntaxError that names the source.
 */
#include "veltrix_tester/core/toml_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::toml_file {

toml::table parse(std::string_view text, const std::string& source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    const toml::source_position where = error.source().begin;
    std::ostringstream message;
    message << source << ": " << error.description();
    // Line and column are added only when the error carries a position.
    if (where) message << " (line " << where.line << ", column " << where.column << ")";
    throw TomlSyntaxError(message.str());
  }
}

toml::table read(const std::filesystem::path& file) {
  std::error_code status_error;
  // The error_code overload keeps status from throwing.
  const auto status = std::filesystem::status(file, status_error);
  if (!std::filesystem::exists(status)) {
    throw FileNotFoundError("Cannot read " + file.string() + ": No such file or directory");
  }
  if (std::filesystem::is_directory(status)) {
    throw FileSystemError("Cannot read " + file.string() + ": Is a directory");
  }
  // errno is cleared so that a value left by earlier code is not reported. If opening sets no
  // errno, a generic message is used.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int code = errno;
    throw FileSystemError(
        "Cannot read " + file.string() + ": " +
        (code != 0 ? std::generic_category().message(code) : "cannot open the file"));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() signals a failed read; reaching the end of the input does not set it.
  if (in.bad()) throw FileSystemError("Cannot read " + file.string() + ": read failed");
  return parse(bytes, file.string());
}

}  // namespace veltrix_tester::toml_file
