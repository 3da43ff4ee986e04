// The credential checks against real files: the fixtures, and keys and
// PKCS#12 files made here for the cases the fixtures do not cover.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "tools/apns-push/credentials.h"
#include "tools/apns-push/error.h"

namespace {

using namespace apns_push;

std::string Fixture(const std::string& aName) { return apns_test::FixturePath(aName); }

// A folder of its own, removed at the end.
struct TempFolder {
  apns_test::TempDir Dir{"apns-push"};
  const std::filesystem::path& Path = Dir.path();
  std::string Write(const std::string& aName, const std::string& aText) const {
    const std::string file = Dir.File(aName);
    apns_test::WriteFile(file, aText);
    return file;
  }
};

std::string PEMKey(EVP_PKEY* aKey) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, aKey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// A PKCS#12 file with the fixture CA certificate and no key.
std::string CertificateOnlyPKCS12() {
  FILE* in = std::fopen(Fixture("ca.crt").c_str(), "r");
  X509* cert = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
  if (in) std::fclose(in);
  PKCS12* p12 = PKCS12_create("pw", "ca", nullptr, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int size = i2d_PKCS12(p12, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  return bytes;
}

template <class F>
std::string Problem(F&& aCheck) {
  try {
    aCheck();
  } catch (const EUsageError& e) {
    return e.Message();
  }
  return "";
}

TEST(ApnsPushCredentials, PKCS12AsTheTLSLayerReadsIt) {
  TempFolder dir;
  const std::string p12 = Fixture("client.p12");
  const std::string certOnly = dir.Write("only-cert.p12", CertificateOnlyPKCS12());
  const struct {
    std::string File, Password, Problem;
  } cases[] = {
      {p12, "secret", ""},
      {Fixture("client-nopass.p12"), "", ""},
      {p12, "wrong", "wrong password for certificate " + p12},
      {p12, "", "wrong password for certificate " + p12},
      {Fixture("ca.crt"), "", "certificate " + Fixture("ca.crt") + " is not a PKCS#12 (.p12) file"},
      {certOnly, "pw", "certificate " + certOnly + " holds no certificate with its private key"},
      {dir.Write("empty.p12", ""), "", "certificate " + (dir.Path / "empty.p12").string() + " is not a PKCS#12 (.p12) file"},
  };
  // Each TLS layer reads it its own way, with the same outcome.
  for (const TwsTLSIOHandler handler : {TwsTLSIOHandler::iohOpenSSL, TwsTLSIOHandler::iohSChannel}) {
    SCOPED_TRACE(handler == TwsTLSIOHandler::iohOpenSSL ? "openssl" : "schannel");
    for (const auto& c : cases)
      EXPECT_EQ(Problem([&] { CheckPKCS12(c.File, c.Password, handler); }), c.Problem) << c.File;
    EXPECT_NE(Problem([&] { CheckPKCS12((dir.Path / "missing.p12").string(), "", handler); })
                  .rfind("cannot read certificate ", 0),
              std::string::npos);
  }
}

TEST(ApnsPushCredentials, P8KeyAsTheTokenSignerReadsIt) {
  TempFolder dir;
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  const std::string p384File = dir.Write("p384.p8", PEMKey(p384));
  const std::string rsaFile = dir.Write("rsa.p8", PEMKey(rsa));
  EVP_PKEY_free(p384);
  EVP_PKEY_free(rsa);
  const std::string p8 = Fixture("AuthKey_TEST123456.p8");
  const std::string pub = Fixture("AuthKey_TEST123456.pub.pem");
  const std::string garbage = dir.Write("garbage.p8", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  const struct {
    std::string File, Problem;
  } cases[] = {
      {p8, ""},
      {pub, "key " + pub + " is not a PEM private key (.p8)"},
      {garbage, "key " + garbage + " is not a PEM private key (.p8)"},
      {p384File, "key " + p384File + " is not an ES256 (P-256) key"},
      {rsaFile, "key " + rsaFile + " is not an ES256 (P-256) key"},
  };
  for (const auto& c : cases) EXPECT_EQ(Problem([&] { CheckP8Key(c.File); }), c.Problem) << c.File;
}

TEST(ApnsPushCredentials, CAFileAndPassword) {
  TempFolder dir;
  EXPECT_EQ(Problem([&] { CheckCAFile(Fixture("ca.crt")); }), "");
  const std::string key = Fixture("ca.key");
  EXPECT_EQ(Problem([&] { CheckCAFile(key); }), "CA file " + key + " holds no PEM certificate");

  const std::string file = dir.Write("password", "from-file\r\nsecond line\n");
  EXPECT_EQ(CertificatePassword(file, false, ""), "from-file");
  ::setenv("APNS_CERT_PASSWORD", "from-env", 1);
  EXPECT_EQ(CertificatePassword("", true, ""), "");
  EXPECT_EQ(CertificatePassword("", false, ""), "from-env");
  ::unsetenv("APNS_CERT_PASSWORD");
  EXPECT_EQ(CertificatePassword("", false, "ignored"), "");
}

}  // namespace
