// Reading TOML documents: registry files, manifests.
//
// A thin layer over toml++ that turns its failures into the system's error kinds with one-line
// messages. The functions are pure apart from reading the file and safe to call from any thread.
#ifndef VELTRIX_TESTER_CORE_TOML_FILE_H_
#define VELTRIX_TESTER_CORE_TOML_FILE_H_

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrix_tester::toml_file {

// Reads the file as bytes and parses it as a TOML document (UTF-8).
// FileNotFoundError when nothing exists at the path; FileSystemError when it cannot be opened or
// read (a folder, no permission); TomlSyntaxError "<path>: <what is wrong> (line L, column C)"
// when the bytes are not a valid TOML document.
toml::table read(const std::filesystem::path& file);

// Parses TOML text; `source` names it in the TomlSyntaxError message.
toml::table parse(std::string_view text, const std::string& source);

}  // namespace veltrix_tester::toml_file

#endif  // VELTRIX_TESTER_CORE_TOML_FILE_H_
