// Reading the sandbox's input files (scenario, instructions and test-case CSV files) as text.
//
// Threads: pure functions over the file system; safe from any thread.
#ifndef VELTRIX_TESTER_SANDBOX_TEXT_FILE_H_
#define VELTRIX_TESTER_SANDBOX_TEXT_FILE_H_

#include <filesystem>
#include <string>

namespace veltrix_tester::sandbox {

// The whole file as UTF-8 text, decoded strictly, with every CRLF and lone CR turned into LF.
// A byte-order mark is kept. FileNotFoundError when nothing is at `file`, FileSystemError when
// it is a folder or cannot be read ("[Errno 21] Is a directory: '<path>'"), DecodingError for
// bytes that are not UTF-8 ("'utf-8' codec can't decode byte 0xff in position 3: invalid
// UTF-8").
std::string read_text_file(const std::filesystem::path& file);

}  // namespace veltrix_tester::sandbox

#endif  // VELTRIX_TESTER_SANDBOX_TEXT_FILE_H_
