/*
 * Defines the out-of-line parts of the error kinds: the message of `KeyError`, the lookup of a
 * kind name for any exception, and the formatting of errno messages.
 */
#include "veltrix_tester/core/errors.h"

#include <cstring>

#include "veltrix_tester/core/text.h"

namespace veltrix_tester {

KeyError::KeyError(const std::string& key) : Error(text::quoted_literal(key)), key_(key) {}

const char* error_kind(const std::exception& error) noexcept {
  // The system's own errors are checked first, so their overridden `kind()` decides the name.
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "MemoryError";
  return "Exception";
}

std::string errno_message(int error, const std::filesystem::path& path) {
  // `std::strerror` supplies the platform's text for the errno value, and the path is shown in
  // quoted-literal form.
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " +
         text::quoted_literal(path.string());
}

}  // namespace veltrix_tester
