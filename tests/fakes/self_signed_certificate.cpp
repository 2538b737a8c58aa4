#include "fakes/self_signed_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace veltrix_tester::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cannot make a test certificate: ") + what);
}

std::unique_ptr<BIO, BioDeleter> open_for_writing(const std::filesystem::path& file) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(file.c_str(), "w"));
  check(bio != nullptr, "cannot open the output file");
  return bio;
}

}  // namespace

CertificateFiles write_self_signed_certificate(const std::filesystem::path& folder) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");

  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version value 2 selects X.509 v3, which extensions such as subject alternative names need.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial number");
  // Valid from 60 seconds before now until 24 hours (24 * 60 * 60 seconds) after now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60) != nullptr, "not after");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* common_name = reinterpret_cast<const unsigned char*>("127.0.0.1");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) == 1,
        "subject");
  // Setting the issuer to the subject name makes the certificate self-issued.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Both issuer and subject are this certificate, and no config database is used, so the extension
  // is built from the inline string alone.
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> alt_names(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  check(alt_names != nullptr, "subject alternative names");
  check(X509_add_ext(cert.get(), alt_names.get(), -1) == 1, "extension");
  // Signing comes last, after every field and extension is set, because later changes would not be
  // covered by the signature.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  CertificateFiles files{folder / "cert.pem", folder / "key.pem"};
  {
    auto out = open_for_writing(files.certificate);
    check(PEM_write_bio_X509(out.get(), cert.get()) == 1, "writing the certificate");
  }
  {
    auto out = open_for_writing(files.private_key);
    check(
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing the key");
  }
  return files;
}

}  // namespace veltrix_tester::testing
