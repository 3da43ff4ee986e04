// The HS, RS and ES signers. Every token we sign is verified by OpenSSL's
// own EVP functions, linked here directly (a different code path from the
// signers, which bind the library at run time), and our validators are held
// against the examples of RFC 7515 appendix A.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "jwt/kfxHTTP_JWT_Client.h"
#include "jwt/kfxHTTP_JWT_ECKey.h"
#include "jwt/kfxHTTP_JWT_ES.h"
#include "rtl/DateTime.h"
#include "tests/support/temp_dir.h"
#include "tls/kfxBase_Helpers_OpenSSL.h"
#include "tls/kfxIdSSLOpenSSL.h"
#include "tls/kfxIdSSLOpenSSLHeaders.h"

namespace {

using TAlg = TkfxHTTP_JWT_Algorithm;

const std::string kFixtures = std::string(APNS_BINARY_DIR) + "/fixtures/";

std::string ReadFile(const std::string& aFileName) {
  std::ifstream in(aFileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TIdBytes Bytes(const std::string& aText) {
  return TIdBytes(aText.begin(), aText.end());
}

TIdBytes Decoded(const std::string& aSegment) {
  TIdBytes bytes;
  EXPECT_TRUE(Base64URLDecode(aSegment, bytes)) << aSegment;
  return bytes;
}

std::vector<std::string> Segments(const std::string& aToken) {
  std::vector<std::string> parts(1);
  for (const char c : aToken) {
    if (c == '.')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// --- OpenSSL, linked directly ---

struct TPKeyFree {
  void operator()(EVP_PKEY* aKey) const { EVP_PKEY_free(aKey); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TPKeyFree>;

TPKey NewECKey(const char* aCurve) {
  return TPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", aCurve));
}

TPKey NewRSAKey() {
  return TPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
}

std::string BIOText(BIO* aBIO) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(aBIO, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(aBIO);
  return text;
}

// PKCS#8 "PRIVATE KEY" PEM, or the traditional form, or encrypted PKCS#8.
std::string PrivatePEM(EVP_PKEY* aKey, const char* aForm = "pkcs8") {
  BIO* bio = BIO_new(BIO_s_mem());
  const std::string form = aForm;
  if (form == "pkcs8")
    PEM_write_bio_PKCS8PrivateKey(bio, aKey, nullptr, nullptr, 0, nullptr, nullptr);
  else if (form == "encrypted")
    PEM_write_bio_PKCS8PrivateKey(bio, aKey, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("password"));
  else
    PEM_write_bio_PrivateKey_traditional(bio, aKey, nullptr, nullptr, 0, nullptr, nullptr);
  return BIOText(bio);
}

std::string PublicPEM(EVP_PKEY* aKey) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, aKey);
  return BIOText(bio);
}

TPKey ReadPublicPEM(const std::string& aText) {
  BIO* bio = BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size()));
  TPKey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// A public key from its raw parts: an EC point on a named curve, or an RSA
// modulus and exponent.
TPKey PublicKeyFromParts(const char* aType, const std::vector<OSSL_PARAM>& aParams) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, aType, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(aParams.data()));
  EVP_PKEY_CTX_free(context);
  return TPKey(key);
}

// r||s as the DER ECDSA-Sig-Value that EVP verification takes.
std::string ECDSADER(const TIdBytes& aSignature) {
  const int half = static_cast<int>(aSignature.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(aSignature.data(), half, nullptr),
                 BN_bin2bn(aSignature.data() + half, half, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  std::string text(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return text;
}

const char* DigestName(TAlg aAlg) {
  switch (aAlg) {
    case TAlg::jwtHS256: case TAlg::jwtRS256: case TAlg::jwtES256: return "SHA256";
    case TAlg::jwtHS384: case TAlg::jwtRS384: case TAlg::jwtES384: return "SHA384";
    default: return "SHA512";
  }
}

// Checks a signature the way a receiver would, with nothing of ours.
bool OpenSSLVerifies(TAlg aAlg, const std::string& aInput, const TIdBytes& aSignature,
                     EVP_PKEY* aPublicKey, const std::string& aSecret) {
  const std::string name = JWTAlgorithmText(aAlg);
  if (name[0] == 'H') {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, DigestName(aAlg), nullptr, aSecret.data(),
                   aSecret.size(), reinterpret_cast<const unsigned char*>(aInput.data()),
                   aInput.size(), mac, sizeof mac, &length))
      return false;
    return TIdBytes(mac, mac + length) == aSignature;
  }
  const std::string signature =
      name[0] == 'E' ? ECDSADER(aSignature) : std::string(aSignature.begin(), aSignature.end());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit_ex(context, nullptr, DigestName(aAlg), nullptr, nullptr, aPublicKey,
                              nullptr) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(aInput.data()),
                       aInput.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

// Every test starts with the library found by the system's search order at
// the level a program starts with.
class JWTSign : public ::testing::Test {
 protected:
  void SetUp() override { Reset(TwsOpenSSLAPI::oslAPI_1_0); }
  void TearDown() override { Reset(TwsOpenSSLAPI::oslAPI_1_0); }
  static void Reset(TwsOpenSSLAPI aAPI) {
    StopOpenSSL();
    SetOpenSSLAPIVersion(aAPI);
    SetOpenSSLLibraryFolder("");
  }

  // Keys made once for the whole program: RSA generation is slow.
  struct TKeys {
    TPKey P256 = NewECKey("P-256"), P384 = NewECKey("P-384"), P521 = NewECKey("P-521");
    TPKey RSA = NewRSAKey();
  };
  static TKeys& Keys() {
    static TKeys keys;
    return keys;
  }
  static EVP_PKEY* KeyFor(TAlg aAlg) {
    switch (aAlg) {
      case TAlg::jwtES256: return Keys().P256.get();
      case TAlg::jwtES384: return Keys().P384.get();
      case TAlg::jwtES512: return Keys().P521.get();
      default: return Keys().RSA.get();
    }
  }

  TkfxHTTPComponentClient_JWT Client{nullptr};
};

const std::string kSecret = "a shared secret \xc3\xa9";

TEST_F(JWTSign, TokensOfEveryAlgorithmVerifyWithOpenSSLsOwnEVP) {
  Client.JWTOptions().Algorithms().HS().SetSecret(kSecret);
  Client.JWTOptions().Payload().sub = "user/1";
  Client.JWTOptions().SetRefreshTokenAfter(60);
  struct TCase {
    TAlg Alg;
    size_t SignatureLength;
  };
  const TCase cases[] = {
      {TAlg::jwtHS256, 32}, {TAlg::jwtHS384, 48}, {TAlg::jwtHS512, 64},
      {TAlg::jwtRS256, 256}, {TAlg::jwtRS384, 256}, {TAlg::jwtRS512, 256},
      {TAlg::jwtES256, 64}, {TAlg::jwtES384, 96}, {TAlg::jwtES512, 132},
  };
  for (const TCase& c : cases) {
    const std::string name = JWTAlgorithmText(c.Alg);
    SCOPED_TRACE(name);
    EVP_PKEY* key = KeyFor(c.Alg);
    Client.JWTOptions().Header().alg = c.Alg;
    Client.JWTOptions().Algorithms().RS().PrivateKey().SetText(PrivatePEM(Keys().RSA.get()));
    Client.JWTOptions().Algorithms().ES().PrivateKey().SetText(PrivatePEM(key));
    const std::string token = Client.Sign();
    EXPECT_EQ(token.find_first_of("=+/\r\n "), std::string::npos);
    const std::vector<std::string> parts = Segments(token);
    ASSERT_EQ(parts.size(), 3u);
    const TIdBytes header = Decoded(parts[0]);
    EXPECT_EQ(std::string(header.begin(), header.end()),
              R"({"alg":")" + name + R"(","typ":"JWT"})");
    const TIdBytes signature = Decoded(parts[2]);
    EXPECT_EQ(signature.size(), c.SignatureLength);
    const std::string input = parts[0] + "." + parts[1];
    EXPECT_TRUE(OpenSSLVerifies(c.Alg, input, signature, key, kSecret));

    // Our own validators agree, and refuse the token once one bit changed.
    TIdBytes changed = signature;
    changed[changed.size() / 2] ^= 0x01;
    const std::string publicKey = PublicPEM(key);
    const auto validate = [&](const std::string& aSignature) {
      switch (c.Alg) {
        case TAlg::jwtHS256: return TkfxHTTP_JWT_HMAC().ValidateHMAC256(parts[0], parts[1], aSignature, kSecret);
        case TAlg::jwtHS384: return TkfxHTTP_JWT_HMAC().ValidateHMAC384(parts[0], parts[1], aSignature, kSecret);
        case TAlg::jwtHS512: return TkfxHTTP_JWT_HMAC().ValidateHMAC512(parts[0], parts[1], aSignature, kSecret);
        case TAlg::jwtRS256: return TkfxHTTP_JWT_RSA().ValidateRSA256(parts[0], parts[1], aSignature, publicKey);
        case TAlg::jwtRS384: return TkfxHTTP_JWT_RSA().ValidateRSA384(parts[0], parts[1], aSignature, publicKey);
        case TAlg::jwtRS512: return TkfxHTTP_JWT_RSA().ValidateRSA512(parts[0], parts[1], aSignature, publicKey);
        case TAlg::jwtES256: return TkfxHTTP_JWT_ES().ValidateES256(parts[0], parts[1], aSignature, publicKey);
        case TAlg::jwtES384: return TkfxHTTP_JWT_ES().ValidateES384(parts[0], parts[1], aSignature, publicKey);
        default: return TkfxHTTP_JWT_ES().ValidateES512(parts[0], parts[1], aSignature, publicKey);
      }
    };
    EXPECT_TRUE(validate(parts[2]));
    EXPECT_FALSE(validate(Base64URLEncode(changed)));
    EXPECT_FALSE(OpenSSLVerifies(c.Alg, input, changed, key, kSecret));
  }
}

// --- RFC 7515 appendix A ---

const std::string kPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";

std::string FromBase64URL(const std::string& aText) {
  TIdBytes bytes;
  Base64URLDecode(aText, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The ways a received signature segment can be spoiled.
std::vector<std::pair<std::string, std::string>> Spoiled(const std::string& aSignature) {
  TIdBytes bytes = Decoded(aSignature);
  std::vector<std::pair<std::string, std::string>> spoiled;
  TIdBytes flipped = bytes;
  flipped[0] ^= 0x80;
  spoiled.emplace_back("one bit changed", Base64URLEncode(flipped));
  spoiled.emplace_back("last octet cut", Base64URLEncode(TIdBytes(bytes.begin(), bytes.end() - 1)));
  TIdBytes longer = bytes;
  longer.push_back(0);
  spoiled.emplace_back("zero octet added", Base64URLEncode(longer));
  TIdBytes leading = bytes;
  leading.insert(leading.begin(), 0);
  spoiled.emplace_back("leading zero added", Base64URLEncode(leading));
  spoiled.emplace_back("padded with =", aSignature + (aSignature.size() % 4 == 2 ? "==" : "="));
  spoiled.emplace_back("last character dropped", aSignature.substr(0, aSignature.size() - 1));
  // Same octets, but the bits after the last one set: not the canonical text.
  std::string nonCanonical = aSignature;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  nonCanonical.back() = alphabet[alphabet.find(nonCanonical.back()) | 1];
  spoiled.emplace_back("non-canonical last character", nonCanonical);
  std::string standard = aSignature;
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  if (standard != aSignature) spoiled.emplace_back("standard Base64 alphabet", standard);
  spoiled.emplace_back("line break", aSignature.substr(0, 10) + "\r\n" + aSignature.substr(10));
  return spoiled;
}

TEST_F(JWTSign, RFC7515ExamplesValidateAndSpoiledSignaturesDoNot) {
  // A.1: HS256 with a 256-bit key given as base64url.
  const std::string a1Header = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9";
  const std::string a1Key = FromBase64URL(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  const std::string a1Signature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  TkfxHTTP_JWT_HMAC hmac;
  EXPECT_EQ(Base64URLEncode(hmac.SignHMAC256(Bytes(a1Header + "." + kPayload), Bytes(a1Key))),
            a1Signature);
  EXPECT_TRUE(hmac.ValidateHMAC256(a1Header, kPayload, a1Signature, a1Key));
  EXPECT_FALSE(hmac.ValidateHMAC256(a1Header, kPayload, a1Signature, a1Key.substr(1)));

  // A.2: RS256 with a 2048-bit key, public modulus and exponent given.
  const std::string a2Header = "eyJhbGciOiJSUzI1NiJ9";
  const std::string n = FromBase64URL(
      "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4"
      "d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5re"
      "xMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxX"
      "FvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ");
  const std::string a2Signature =
      "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5"
      "jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb"
      "1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QO"
      "YEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
  BIGNUM* modulus = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                              static_cast<int>(n.size()), nullptr);
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, 65537);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent);
  OSSL_PARAM* rsaParams = OSSL_PARAM_BLD_to_param(build);
  TPKey a2Key = PublicKeyFromParts("RSA", {rsaParams[0], rsaParams[1], OSSL_PARAM_END});
  OSSL_PARAM_free(rsaParams);
  OSSL_PARAM_BLD_free(build);
  BN_free(modulus);
  BN_free(exponent);
  ASSERT_TRUE(a2Key);
  const std::string a2Public = PublicPEM(a2Key.get());

  // A.3: ES256 with the P-256 public point x, y given.
  const std::string a3Header = "eyJhbGciOiJFUzI1NiJ9";
  std::string point = "\x04" + FromBase64URL("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU") +
                      FromBase64URL("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
  char curve[] = "prime256v1";
  TPKey a3Key = PublicKeyFromParts(
      "EC", {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
             OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
             OSSL_PARAM_END});
  ASSERT_TRUE(a3Key);
  const std::string a3Public = PublicPEM(a3Key.get());
  const std::string a3Signature =
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

  struct TExample {
    const char* Name;
    std::function<bool(const std::string&)> Validate;
    std::string Signature;
  };
  TkfxHTTP_JWT_RSA rsa;
  TkfxHTTP_JWT_ES es;
  const TExample examples[] = {
      {"A.1 HS256", [&](const std::string& s) { return hmac.ValidateHMAC256(a1Header, kPayload, s, a1Key); },
       a1Signature},
      {"A.2 RS256", [&](const std::string& s) { return rsa.ValidateRSA256(a2Header, kPayload, s, a2Public); },
       a2Signature},
      {"A.3 ES256", [&](const std::string& s) { return es.ValidateES256(a3Header, kPayload, s, a3Public); },
       a3Signature},
  };
  for (const TExample& example : examples) {
    SCOPED_TRACE(example.Name);
    EXPECT_TRUE(example.Validate(example.Signature));
    for (const auto& [how, signature] : Spoiled(example.Signature)) {
      SCOPED_TRACE(how);
      EXPECT_FALSE(example.Validate(signature));
    }
  }
  // The same examples under the wrong digest or curve are refused too.
  EXPECT_FALSE(rsa.ValidateRSA384(a2Header, kPayload, a2Signature, a2Public));
  EXPECT_FALSE(es.ValidateES384(a3Header, kPayload, a3Signature, a3Public));
  EXPECT_FALSE(hmac.ValidateHMAC512(a1Header, kPayload, a1Signature, a1Key));
}

// --- ES specifics ---

TEST_F(JWTSign, TheP8KeyFileSignsES256TokensAsTheWindowSendsThem) {
  const std::string fileText = ReadFile(kFixtures + "AuthKey_TEST123456.p8");
  ASSERT_NE(fileText.find("\r\n"), std::string::npos) << "the fixture has CR LF line ends";
  TPKey publicKey = ReadPublicPEM(ReadFile(kFixtures + "AuthKey_TEST123456.pub.pem"));
  ASSERT_TRUE(publicKey);

  // The file's text as it is, CR LF line ends and the trailing CR LF included.
  const TIdBytes raw = TkfxHTTP_JWT_ES().SignES256(Bytes("abc.def"), Bytes(fileText));
  EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "abc.def", raw, publicKey.get(), ""));

  // And through the client, with the key loaded as the window loads it.
  TkfxHTTP_JWT_Client_Options& options = Client.JWTOptions();
  options.Header().alg = TAlg::jwtES256;
  options.Header().kid = "TEST123456";
  options.Payload().iss = "TEAM123456";
  options.Algorithms().ES().PrivateKey().LoadFromFile(kFixtures + "AuthKey_TEST123456.p8");
  options.SetRefreshTokenAfter(2400);
  std::vector<std::string> tokens, errors;
  Client.OnAuthToken = [&](TObject*, const std::string& aType, const std::string& aToken,
                           const std::string&) { tokens.push_back(aType + " " + aToken); };
  Client.OnAuthTokenError = [&](TObject*, const std::string& aError, const std::string& aText,
                                const std::string&) { errors.push_back(aError + ": " + aText); };
  const int64_t before = DateTimeToUnix(NowUTC());
  Client.Start();
  ASSERT_EQ(errors, std::vector<std::string>{});
  ASSERT_EQ(tokens.size(), 1u);
  ASSERT_EQ(tokens[0].rfind("Bearer ", 0), 0u);
  const std::vector<std::string> parts = Segments(tokens[0].substr(7));
  ASSERT_EQ(parts.size(), 3u);
  const TIdBytes header = Decoded(parts[0]);
  EXPECT_EQ(std::string(header.begin(), header.end()),
            R"({"alg":"ES256","typ":"JWT","kid":"TEST123456"})");
  const int64_t iat = options.Payload().iat;
  EXPECT_GE(iat, before);
  EXPECT_EQ(options.Payload().exp, iat + 2400);
  const TIdBytes claims = Decoded(parts[1]);
  EXPECT_EQ(std::string(claims.begin(), claims.end()),
            R"({"iss":"TEAM123456","iat":)" + std::to_string(iat) + R"(,"exp":)" +
                std::to_string(iat + 2400) + "}");
  EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, parts[0] + "." + parts[1], Decoded(parts[2]),
                              publicKey.get(), ""));
}

// Signers share the key read last in the process: each keeps signing with
// it after the others are gone, and another key is never taken for it.
TEST_F(JWTSign, SignersThatShareAKeyEachSignWithTheRightOne) {
  const std::string p256 = PrivatePEM(Keys().P256.get());
  const std::string other = ReadFile(kFixtures + "AuthKey_TEST123456.p8");
  TPKey otherPublic = ReadPublicPEM(ReadFile(kFixtures + "AuthKey_TEST123456.pub.pem"));
  ASSERT_TRUE(otherPublic);
  auto first = std::make_unique<TkfxHTTP_JWT_ES>();
  TkfxHTTP_JWT_ES second, third;
  EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "a.b", first->SignES256(Bytes("a.b"), Bytes(p256)),
                              Keys().P256.get(), ""));
  EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "c.d", second.SignES256(Bytes("c.d"), Bytes(p256)),
                              Keys().P256.get(), ""));
  first.reset();  // the key it read lives on for the others
  EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "e.f", third.SignES256(Bytes("e.f"), Bytes(other)),
                              otherPublic.get(), ""));
  EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "g.h", second.SignES256(Bytes("g.h"), Bytes(p256)),
                              Keys().P256.get(), ""));
  EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "i.j", third.SignES256(Bytes("i.j"), Bytes(p256)),
                              Keys().P256.get(), ""));
  EXPECT_FALSE(OpenSSLVerifies(TAlg::jwtES256, "i.j", third.SignES256(Bytes("i.j"), Bytes(p256)),
                               otherPublic.get(), ""));
}

TEST_F(JWTSign, ESHalvesKeepTheirFixedLengthWhenRorSIsShort) {
  const std::string key = PrivatePEM(Keys().P256.get());
  TkfxHTTP_JWT_ES es;
  // About one signature in 128 has an r or s with a leading zero octet.
  int shortHalves = 0;
  for (int i = 0; i < 3000 && shortHalves == 0; ++i) {
    const std::string input = "input " + std::to_string(i);
    const TIdBytes signature = es.SignES256(Bytes(input), Bytes(key));
    ASSERT_EQ(signature.size(), 64u);
    if (signature[0] != 0 && signature[32] != 0) continue;
    ++shortHalves;
    EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, input, signature, Keys().P256.get(), ""));
  }
  EXPECT_EQ(shortHalves, 1);
}

TEST_F(JWTSign, KeysThatDoNotFitTheAlgorithmAreErrors) {
  const std::string p521 = PrivatePEM(Keys().P521.get());
  struct TCase {
    const char* Name;
    TAlg Alg;
    std::string Key, Error;
  };
  const TCase cases[] = {
      {"P-521 key under ES256", TAlg::jwtES256, p521, "The private key is not on the curve of ES256."},
      {"P-256 key under ES512", TAlg::jwtES512, PrivatePEM(Keys().P256.get()),
       "The private key is not on the curve of ES512."},
      {"RSA key under ES256", TAlg::jwtES256, PrivatePEM(Keys().RSA.get()), "Unable to get EC Key"},
      {"EC key under RS256", TAlg::jwtRS256, p521, "Unable to load private key"},
      {"no key", TAlg::jwtES256, "", "Unable to load private key"},
      {"not a key", TAlg::jwtRS512, "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n",
       "Unable to load private key"},
      // An encrypted key fails at once instead of asking for a password.
      {"encrypted ES key", TAlg::jwtES384, PrivatePEM(Keys().P384.get(), "encrypted"),
       "Unable to load private key"},
      {"encrypted RS key", TAlg::jwtRS256, PrivatePEM(Keys().RSA.get(), "encrypted"),
       "Unable to load private key"},
      {"empty HS secret", TAlg::jwtHS256, "", "The HS secret cannot be empty."},
  };
  std::vector<std::string> errors;
  Client.OnAuthToken = [&](TObject*, const std::string&, const std::string& aToken,
                           const std::string&) { errors.push_back("token " + aToken); };
  Client.OnAuthTokenError = [&](TObject*, const std::string& aError, const std::string& aText,
                                const std::string&) { errors.push_back(aError + ": " + aText); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    errors.clear();
    Client.JWTOptions().Header().alg = c.Alg;
    Client.JWTOptions().Algorithms().HS().SetSecret(c.Key);
    Client.JWTOptions().Algorithms().RS().PrivateKey().SetText(c.Key);
    Client.JWTOptions().Algorithms().ES().PrivateKey().SetText(c.Key);
    Client.Start();
    EXPECT_EQ(errors, std::vector<std::string>{"JWT Error: " + c.Error});
  }
  // The traditional EC form is read as well as PKCS#8.
  const std::string traditional = PrivatePEM(Keys().P384.get(), "traditional");
  ASSERT_NE(traditional.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(TkfxHTTP_JWT_ES().SignES384(Bytes("x"), Bytes(traditional)).size(), 96u);
}

TEST_F(JWTSign, ESValidationWantsTheExactLengthOfTheCurve) {
  TkfxHTTP_JWT_ES es;
  const std::string key = PrivatePEM(Keys().P521.get());
  const std::string publicKey = PublicPEM(Keys().P521.get());
  const std::string header = Base64URLEncode(std::string(R"({"alg":"ES512"})"));
  const std::string payload = Base64URLEncode(std::string("{}"));
  const TIdBytes signature = es.SignES512(Bytes(header + "." + payload), Bytes(key));
  ASSERT_EQ(signature.size(), 132u);
  EXPECT_TRUE(es.ValidateES512(header, payload, Base64URLEncode(signature), publicKey));
  // 128 octets (two 64-octet halves) is not an ES512 signature, whatever r and s are.
  TIdBytes shortForm(128);
  for (size_t i = 0; i < 64; ++i) {
    shortForm[i] = signature[2 + i];
    shortForm[64 + i] = signature[68 + i];
  }
  EXPECT_FALSE(es.ValidateES512(header, payload, Base64URLEncode(shortForm), publicKey));
  EXPECT_FALSE(es.ValidateES512(header, payload, "", publicKey));
  EXPECT_THROW(es.ValidateES512(header, payload, Base64URLEncode(signature), "not a key"),
               Exception);
  EXPECT_FALSE(es.ValidateES256(header, payload, Base64URLEncode(signature), publicKey));
}

// --- the library's presence and level ---

TEST_F(JWTSign, WithoutTheCryptoLibraryTheErrorsNameWhatIsMissing) {
  const apns_test::TempDir folder("jwt-no-openssl");
  StopOpenSSL();
  SetOpenSSLLibraryFolder(folder.path().string());
  ASSERT_FALSE(StartOpenSSL());
  ASSERT_EQ(GetCryptLibHandle(), nullptr);
  Client.JWTOptions().Algorithms().HS().SetSecret(kSecret);
  Client.JWTOptions().Algorithms().RS().PrivateKey().SetText(PrivatePEM(Keys().RSA.get()));
  Client.JWTOptions().Algorithms().ES().PrivateKey().SetText(PrivatePEM(Keys().P256.get()));
  const std::pair<TAlg, std::string> cases[] = {
      {TAlg::jwtHS256, "SHA256 hashing is not available!"},
      {TAlg::jwtHS384, "SHA384 hashing is not available!"},
      {TAlg::jwtHS512, "SHA512 hashing is not available!"},
      {TAlg::jwtRS256, "Method RSA_verify cannot be loaded."},
      {TAlg::jwtES256, "Method ECDSA_do_sign cannot be loaded."},
      {TAlg::jwtES512, "Method ECDSA_do_sign cannot be loaded."},
  };
  std::vector<std::string> errors;
  Client.OnAuthTokenError = [&](TObject*, const std::string& aError, const std::string& aText,
                                const std::string&) { errors.push_back(aError + ": " + aText); };
  for (const auto& [alg, error] : cases) {
    errors.clear();
    Client.JWTOptions().Header().alg = alg;
    Client.Start();
    EXPECT_EQ(errors, std::vector<std::string>{"JWT Error: " + error});
  }
  EXPECT_THROW(TkfxHTTP_JWT_ES().ValidateES256("a", "b", "c", PublicPEM(Keys().P256.get())),
               Exception);
}

TEST_F(JWTSign, ESSigningWorksAtEitherLevelAndHSAtTheOneWithLibraryHashing) {
  const std::string key = PrivatePEM(Keys().P256.get());
  for (const TwsOpenSSLAPI api : {TwsOpenSSLAPI::oslAPI_1_0, TwsOpenSSLAPI::oslAPI_1_1}) {
    SCOPED_TRACE(api == TwsOpenSSLAPI::oslAPI_1_0 ? "1.0" : "1.1");
    Reset(api);
    const TIdBytes signature = TkfxHTTP_JWT_ES().SignES256(Bytes("x.y"), Bytes(key));
    EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "x.y", signature, Keys().P256.get(), ""));
    // The signer started the library it signed with: bound whole at either level.
    EXPECT_TRUE(StartOpenSSL()) << WhichFailedToLoad();
    EXPECT_EQ(WhichFailedToLoad(), "");
    if (api == TwsOpenSSLAPI::oslAPI_1_0) {
      const TIdBytes mac = TkfxHTTP_JWT_HMAC().SignHMAC256(Bytes("x.y"), Bytes(kSecret));
      EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtHS256, "x.y", mac, nullptr, kSecret));
    } else {
      // At this level the library's hashing counts as unavailable.
      EXPECT_THROW(TkfxHTTP_JWT_HMAC().SignHMAC256(Bytes("x.y"), Bytes(kSecret)), Exception);
    }
  }
}

// --- the EC private key reader ---

// The PEM text of aDER under aLabel.
std::string PEMOf(const std::string& aLabel, const std::vector<uint8_t>& aDER) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, aLabel.c_str(), "", aDER.data(), static_cast<long>(aDER.size()));
  return BIOText(bio);
}

// The DER inside a PEM text of one block.
std::vector<uint8_t> DEROf(const std::string& aPEM) {
  BIO* bio = BIO_new_mem_buf(aPEM.data(), static_cast<int>(aPEM.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::vector<uint8_t> der;
  if (PEM_read_bio(bio, &name, &header, &data, &length) == 1) der.assign(data, data + length);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return der;
}

// A copy of aKey that writes its public point compressed, or leaves it out.
TPKey KeyWrittenAs(EVP_PKEY* aKey, const char* aPointFormat, bool aWithPublic) {
  TPKey copy(EVP_PKEY_dup(aKey));
  EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, aPointFormat);
  EVP_PKEY_set_int_param(copy.get(), OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, aWithPublic ? 1 : 0);
  return copy;
}

// The reader takes the scalar, curve and point that OpenSSL's own reader
// takes, from every form a provider key comes in, and the key it yields signs
// verifiably.
TEST_F(JWTSign, TheECKeyReaderTakesWhatOpenSSLReads) {
  struct TCase {
    const char* Name;
    EVP_PKEY* Key;
    const char* Form;
    const char* PointFormat;
    bool WithPublic;
    int NID;
    TAlg Alg;
  };
  const TCase cases[] = {
      {"P-256 PKCS#8", Keys().P256.get(), "pkcs8", "uncompressed", true, 415, TAlg::jwtES256},
      {"P-384 PKCS#8", Keys().P384.get(), "pkcs8", "uncompressed", true, 715, TAlg::jwtES384},
      {"P-521 PKCS#8", Keys().P521.get(), "pkcs8", "uncompressed", true, 716, TAlg::jwtES512},
      {"P-256 traditional", Keys().P256.get(), "traditional", "uncompressed", true, 415, TAlg::jwtES256},
      {"P-521 traditional", Keys().P521.get(), "traditional", "uncompressed", true, 716, TAlg::jwtES512},
      {"P-256 PKCS#8 without the point", Keys().P256.get(), "pkcs8", "uncompressed", false, 415, TAlg::jwtES256},
      {"P-384 traditional without the point", Keys().P384.get(), "traditional", "uncompressed", false, 715,
       TAlg::jwtES384},
      {"P-256 PKCS#8, point compressed", Keys().P256.get(), "pkcs8", "compressed", true, 415, TAlg::jwtES256},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPKey key = KeyWrittenAs(c.Key, c.PointFormat, c.WithPublic);
    const std::string pem = PrivatePEM(key.get(), c.Form);
    TkfxECPrivateKeyParts parts;
    ASSERT_TRUE(ReadECPrivateKeyPEM(Bytes(pem), parts)) << pem;
    EXPECT_EQ(parts.CurveNID, c.NID);
    BIGNUM* expected = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(c.Key, OSSL_PKEY_PARAM_PRIV_KEY, &expected));
    BIGNUM* read = BN_bin2bn(parts.Private.data(), static_cast<int>(parts.Private.size()), nullptr);
    EXPECT_EQ(BN_cmp(read, expected), 0);
    BN_free(read);
    BN_clear_free(expected);
    if (c.WithPublic) {
      unsigned char point[200];
      size_t length = 0;
      ASSERT_TRUE(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                                  sizeof point, &length));
      // The point as stored: X alone when compressed, with its parity octet.
      const size_t size = (length - 1) / 2;
      if (std::string(c.PointFormat) == "compressed") {
        ASSERT_EQ(parts.Public.size(), 1 + size);
        EXPECT_EQ(parts.Public[0], 0x02 | (point[length - 1] & 1));
        EXPECT_EQ(TIdBytes(parts.Public.begin() + 1, parts.Public.end()), TIdBytes(point + 1, point + 1 + size));
      } else {
        EXPECT_EQ(parts.Public, TIdBytes(point, point + length));
      }
    } else {
      EXPECT_TRUE(parts.Public.empty());
    }
    TkfxHTTP_JWT_ES es;
    const TIdBytes signature = c.Alg == TAlg::jwtES256   ? es.SignES256(Bytes("a.b"), Bytes(pem))
                               : c.Alg == TAlg::jwtES384 ? es.SignES384(Bytes("a.b"), Bytes(pem))
                                                         : es.SignES512(Bytes("a.b"), Bytes(pem));
    EXPECT_TRUE(OpenSSLVerifies(c.Alg, "a.b", signature, c.Key, ""));
  }
  // The provider key file as it is delivered, with CRLF line ends.
  TkfxECPrivateKeyParts parts;
  EXPECT_TRUE(ReadECPrivateKeyPEM(Bytes(ReadFile(kFixtures + "AuthKey_TEST123456.p8")), parts));
  EXPECT_EQ(parts.CurveSize, 32);
}

// Whether OpenSSL's own reader takes aText as an EC private key.
bool OpenSSLReadsAnECKey(const std::string& aText) {
  BIO* bio = BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size()));
  TPKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("")));
  BIO_free(bio);
  ERR_clear_error();
  return key && EVP_PKEY_is_a(key.get(), "EC");
}

// What the reader does not recognise goes to OpenSSL's reader unchanged: a
// key OpenSSL takes still signs, one it refuses is still refused with its
// message. A key whose stored point is another key's is left to OpenSSL too
// (which signs with the scalar).
TEST_F(JWTSign, KeysTheECReaderDoesNotTakeAreLeftToOpenSSL) {
  const std::string pem = PrivatePEM(Keys().P256.get());
  const std::vector<uint8_t> der = DEROf(pem);
  ASSERT_GT(der.size(), 100u);
  const auto changed = [&der](size_t aAt, uint8_t aOctet) {
    std::vector<uint8_t> copy = der;
    copy[aAt] = aOctet;
    return PEMOf("PRIVATE KEY", copy);
  };
  // The scalar's OCTET STRING follows the inner SEQUENCE and version.
  const std::vector<uint8_t> scalarTag = {0x02, 0x01, 0x01, 0x04, 0x20};
  const size_t scalarAt =
      std::search(der.begin(), der.end(), scalarTag.begin(), scalarTag.end()) - der.begin() + scalarTag.size();
  ASSERT_LT(scalarAt, der.size());
  std::vector<uint8_t> zero = der;
  std::fill(zero.begin() + static_cast<long>(scalarAt), zero.begin() + static_cast<long>(scalarAt) + 32, 0);
  // The same key with the point of another.
  std::vector<uint8_t> otherPoint = der;
  {
    unsigned char point[100];
    size_t length = 0;
    ASSERT_TRUE(EVP_PKEY_get_octet_string_param(NewECKey("P-256").get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                point, sizeof point, &length));
    ASSERT_EQ(length, 65u);
    std::copy(point, point + length, otherPoint.end() - 65);
  }
  struct TCase {
    const char* Name;
    std::string Text;
    bool ReaderTakes;  // its structure, before the key is checked
    bool TheSameKey;   // still the P-256 key for OpenSSL
  };
  const TCase cases[] = {
      {"text before the block", "a comment line\n" + pem, false, true},
      {"two blocks", pem + pem, false, true},
      {"another key's point", PEMOf("PRIVATE KEY", otherPoint), true, true},
      {"encrypted", PrivatePEM(Keys().P256.get(), "encrypted"), false, false},
      {"an RSA key", PrivatePEM(Keys().RSA.get()), false, false},
      {"cut short", pem.substr(0, pem.size() / 2) + "\n-----END PRIVATE KEY-----\n", false, false},
      {"base64 after padding", PEMOf("PRIVATE KEY", der).insert(40, "=A"), false, false},
      {"a shorter outer length", changed(2, static_cast<uint8_t>(der[2] - 1)), false, false},
      {"version 1", changed(5, 0x01), false, false},
      {"an unknown curve", changed(scalarAt - 17, 0x08), false, false},
      {"a zero scalar", PEMOf("PRIVATE KEY", zero), false, false},
      {"empty", "", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkfxECPrivateKeyParts parts;
    EXPECT_EQ(ReadECPrivateKeyPEM(Bytes(c.Text), parts), c.ReaderTakes);
    if (!c.ReaderTakes) {
      EXPECT_TRUE(parts.Private.empty());
    }
    TkfxHTTP_JWT_ES es;
    if (OpenSSLReadsAnECKey(c.Text)) {
      TIdBytes signature;
      EXPECT_NO_THROW(signature = es.SignES256(Bytes("a.b"), Bytes(c.Text)));
      if (c.TheSameKey) {
        EXPECT_TRUE(OpenSSLVerifies(TAlg::jwtES256, "a.b", signature, Keys().P256.get(), ""));
      }
    } else {
      try {
        es.SignES256(Bytes("a.b"), Bytes(c.Text));
        ADD_FAILURE() << "signed";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Unable to"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
