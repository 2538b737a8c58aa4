// A self-signed TLS certificate made at test time, for the HTTPS mode of the fake services.
//
// The certificate names 127.0.0.1 and localhost, is valid from a minute ago for one day and is
// signed by its own P-256 key; no client trusts it unless told to. Generating one is safe from
// any thread.
#ifndef VELTRIX_TESTER_TESTS_FAKES_SELF_SIGNED_CERTIFICATE_H_
#define VELTRIX_TESTER_TESTS_FAKES_SELF_SIGNED_CERTIFICATE_H_

#include <filesystem>

namespace veltrix_tester::testing {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM certificate
  std::filesystem::path private_key;  // PEM private key (unencrypted)
};

// Generates a fresh key and certificate and writes them as "cert.pem" and "key.pem" into
// `folder`, which must exist. Throws std::runtime_error when OpenSSL fails.
CertificateFiles write_self_signed_certificate(const std::filesystem::path& folder);

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_FAKES_SELF_SIGNED_CERTIFICATE_H_
