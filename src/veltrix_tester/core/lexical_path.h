// The lexical normal form of a path: the path tidied as text, without asking the file system.
// Used wherever one folder written in several ways must count as one ("mroot", "mroot/" and
// "./mroot"): the data folder, the services root and the module search path entries made from
// it.
//
// Pure functions; safe from any thread.
#ifndef VELTRIX_TESTER_CORE_LEXICAL_PATH_H_
#define VELTRIX_TESTER_CORE_LEXICAL_PATH_H_

#include <filesystem>

namespace veltrix_tester::lexical_path {

// `path` with repeated separators, "." components and a trailing separator dropped, and "/" as
// the only separator. ".." components are kept (a link may make "a/.." differ from "."); a
// relative path stays relative and is never made absolute. A path with nothing left is "."
// (relative) or "/" (absolute); the empty path gives ".".
std::filesystem::path normal(const std::filesystem::path& path);

}  // namespace veltrix_tester::lexical_path

#endif  // VELTRIX_TESTER_CORE_LEXICAL_PATH_H_
