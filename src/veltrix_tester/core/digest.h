// Message digests, as lowercase hexadecimal text. Pure and thread-safe.
#ifndef VELTRIX_TESTER_CORE_DIGEST_H_
#define VELTRIX_TESTER_CORE_DIGEST_H_

#include <string>
#include <string_view>

namespace veltrix_tester::digest {

// HMAC-SHA256 of `message` keyed by the bytes of `key`: 64 lowercase hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
// SHA-1 of `message`: 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view message);

}  // namespace veltrix_tester::digest

#endif  // VELTRIX_TESTER_CORE_DIGEST_H_
