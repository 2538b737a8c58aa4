/*
 * Computes HMAC-SHA256 and SHA-1 through OpenSSL and renders the raw digest bytes as lowercase
 * hexadecimal. Each function fills a stack buffer and passes it to to_hex.
 */
#include "veltrix_tester/core/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::digest {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The high nibble comes before the low one, so byte 0x3A becomes "3a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC returns null on failure, and otherwise stores the digest length in length (32 for
  // SHA-256), so to_hex receives exactly that many bytes.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
           &length) == nullptr) {
    throw RuntimeError("HMAC-SHA256 failed");
  }
  return to_hex(out, length);
}

std::string sha1_hex(std::string_view message) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), out);
  return to_hex(out, SHA_DIGEST_LENGTH);
}

}  // namespace veltrix_tester::digest
