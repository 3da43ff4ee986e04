// Token composition by the JWT client: header and payload JSON, extra
// members, times, the compact form and how outcomes reach the events. The
// signatures here come from a recording signer; jwt_sign_test checks the
// real ones.
#include <gtest/gtest.h>

#include <cstdlib>

#include "jwt/kfxHTTP_JWT_Client.h"
#include "rtl/DateTime.h"
#include "tests/jwt/python_json.h"

namespace {

std::string Decoded(const std::string& aSegment) {
  TIdBytes bytes;
  if (!Base64URLDecode(aSegment, bytes)) return "<not canonical base64url>";
  return std::string(bytes.begin(), bytes.end());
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

struct TOutcome {
  std::string Kind, First, Second, Data;  // "token" or "error", then the event's texts
};

class JWTClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Client.OnAuthToken = [this](TObject* Sender, const std::string& TokenType,
                                const std::string& Token, const std::string& Data) {
      EXPECT_EQ(Sender, &Client);
      Outcomes.push_back({"token", TokenType, Token, Data});
    };
    Client.OnAuthTokenError = [this](TObject* Sender, const std::string& Error,
                                     const std::string& ErrorDescription, const std::string& Data) {
      EXPECT_EQ(Sender, &Client);
      Outcomes.push_back({"error", Error, ErrorDescription, Data});
    };
    // Signs with fixed bytes whose Base64 holds "+" and "/" and needs padding.
    Client.SetSigner([this](TkfxHTTP_JWT_Algorithm aAlgorithm, const TIdBytes& aInput,
                            const TIdBytes& aKey) {
      Algorithms.push_back(aAlgorithm);
      Inputs.emplace_back(aInput.begin(), aInput.end());
      Keys.emplace_back(aKey.begin(), aKey.end());
      return Signature;
    });
  }

  TkfxHTTP_JWT_Client_Options& Options() { return Client.JWTOptions(); }

  TkfxHTTPComponentClient_JWT Client{nullptr};
  std::vector<TOutcome> Outcomes;
  std::vector<TkfxHTTP_JWT_Algorithm> Algorithms;
  std::vector<std::string> Inputs, Keys;
  TIdBytes Signature{0xFB, 0xFF, 0xBF, 0xFE};
};

TEST_F(JWTClientTest, HeaderHasExactlyAlgTypAndKidWhenSet) {
  TkfxHTTP_JWTHeader& header = Options().Header();
  struct TCase {
    TkfxHTTP_JWT_Algorithm Alg;
    std::string Kid, Typ, JSON;
  };
  const TCase cases[] = {
      {TkfxHTTP_JWT_Algorithm::jwtES256, "", "JWT", R"({"alg":"ES256","typ":"JWT"})"},
      {TkfxHTTP_JWT_Algorithm::jwtES256, "TEST123456", "JWT",
       R"({"alg":"ES256","typ":"JWT","kid":"TEST123456"})"},
      {TkfxHTTP_JWT_Algorithm::jwtHS512, "k/\"1\"", "", R"({"alg":"HS512","typ":"","kid":"k\/\"1\""})"},
      {TkfxHTTP_JWT_Algorithm::jwtRS384, "", "JWT", R"({"alg":"RS384","typ":"JWT"})"},
      {TkfxHTTP_JWT_Algorithm::jwtNone, "", "JWT", R"({"alg":"","typ":"JWT"})"},
  };
  for (const TCase& c : cases) {
    header.alg = c.Alg;
    header.kid = c.Kid;
    header.typ = c.Typ;
    EXPECT_EQ(header.JSONText(), c.JSON);
  }
}

TEST_F(JWTClientTest, PayloadMembersAndExtraMembers) {
  TkfxHTTP_JWTPayload& payload = Options().Payload();
  EXPECT_EQ(payload.JSONText(), "{}");
  payload.nbf = 3;
  payload.exp = 2;
  payload.iat = 1;
  payload.jti = "id";
  payload.aud = "audience";
  payload.sub = "a/b \xc3\xa9\xf0\x9f\x98\x80";
  payload.iss = "TEAM";
  EXPECT_EQ(payload.JSONText(),
            R"({"iss":"TEAM","sub":"a\/b \u00E9\uD83D\uDE00","aud":"audience","jti":"id",)"
            R"("iat":1,"exp":2,"nbf":3})");

  payload.ClearKeyValues();
  payload.nbf = payload.exp = payload.iat = 0;
  payload.jti = payload.aud = payload.sub = "";
  struct TCase {
    std::string Name, Value, Member;
  };
  const TCase cases[] = {
      {"answer", "42", R"("answer":42)"},
      {"negative", "-9223372036854775808", R"("negative":-9223372036854775808)"},
      {"huge", "9223372036854775808", R"("huge":"9223372036854775808")"},
      {"flag", "true", R"("flag":true)"},
      {"mixed", "12ab", R"("mixed":"12ab")"},
      {"sign", "+", R"("sign":"+")"},
      {"object", R"({"a":[1]})", R"("object":{"a":[1]})"},
      {"brace", "{not json", R"("brace":"{not json")"},
      {"a=b", "c=d", R"("a=b":"c=d")"},
      {"quote\"", "line\nbreak", R"("quote\"":"line\nbreak")"},
      // A built-in name gets the new value in place, not a second key.
      {"iss", "other", ""},
  };
  std::string expected = R"({"iss":"other")";
  for (const TCase& c : cases) {
    payload.AddKeyValue(c.Name, c.Value);
    if (!c.Member.empty()) expected += "," + c.Member;
  }
  payload.AddKeyValue("bool", false);
  expected += R"(,"bool":false})";
  EXPECT_EQ(payload.JSONText(), expected);
  // Writing again gives the same text: nothing accumulates.
  EXPECT_EQ(payload.JSONText(), expected);

  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  const auto parsed = ParseWithPython({expected, Options().Header().JSONText()});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE((*parsed)[0].Valid) << (*parsed)[0].Canonical;
  EXPECT_TRUE((*parsed)[1].Valid) << (*parsed)[1].Canonical;
}

TEST_F(JWTClientTest, StartSignsTheCompactFormWithFreshTimes) {
  Options().Header().alg = TkfxHTTP_JWT_Algorithm::jwtES256;
  Options().Header().kid = "KID";
  Options().Payload().iss = "TEAM";
  Options().Payload().iat = 5;  // replaced: RefreshTokenAfter is set
  Options().SetRefreshTokenAfter(2400);
  Options().Algorithms().ES().PrivateKey().SetText("-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----");
  const int64_t before = DateTimeToUnix(NowUTC());
  Client.Start();
  const int64_t after = DateTimeToUnix(NowUTC());

  ASSERT_EQ(Outcomes.size(), 1u);
  EXPECT_EQ(Outcomes[0].Kind, "token");
  EXPECT_EQ(Outcomes[0].First, "Bearer");
  EXPECT_EQ(Outcomes[0].Data, "");
  const std::string token = Outcomes[0].Second;
  EXPECT_EQ(token.find_first_of("=+/\r\n"), std::string::npos) << token;
  const std::vector<std::string> parts = Segments(token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Decoded(parts[0]), R"({"alg":"ES256","typ":"JWT","kid":"KID"})");
  const int64_t iat = Options().Payload().iat;
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(Options().Payload().exp, iat + 2400);
  EXPECT_EQ(Decoded(parts[1]), R"({"iss":"TEAM","iat":)" + std::to_string(iat) +
                                   R"(,"exp":)" + std::to_string(iat + 2400) + "}");
  EXPECT_EQ(parts[2], "-_-__g");
  EXPECT_EQ(Inputs, std::vector<std::string>{parts[0] + "." + parts[1]});
  EXPECT_EQ(Algorithms, std::vector<TkfxHTTP_JWT_Algorithm>{TkfxHTTP_JWT_Algorithm::jwtES256});
  // The key is the text of the lines, each ended by CR LF.
  EXPECT_EQ(Keys[0], "-----BEGIN PRIVATE KEY-----\r\nAA==\r\n-----END PRIVATE KEY-----\r\n");

  // Without RefreshTokenAfter the times stay as the caller set them.
  Options().SetRefreshTokenAfter(0);
  Options().Payload().iat = 100;
  Options().Payload().exp = 0;
  const std::vector<std::string> again = Segments(Client.Sign());
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(Decoded(again[1]), R"({"iss":"TEAM","iat":100})");
}

TEST_F(JWTClientTest, EachFamilyGetsItsOwnKeyAndFailuresReachTheErrorEvent) {
  Options().Algorithms().HS().SetSecret("hs secret");
  Options().Algorithms().RS().PrivateKey().SetText("rs");
  Options().Algorithms().ES().PrivateKey().SetText("es");
  const std::pair<TkfxHTTP_JWT_Algorithm, std::string> keys[] = {
      {TkfxHTTP_JWT_Algorithm::jwtHS256, "hs secret"}, {TkfxHTTP_JWT_Algorithm::jwtHS512, "hs secret"},
      {TkfxHTTP_JWT_Algorithm::jwtRS256, "rs\r\n"},    {TkfxHTTP_JWT_Algorithm::jwtRS384, "rs\r\n"},
      {TkfxHTTP_JWT_Algorithm::jwtES384, "es\r\n"},    {TkfxHTTP_JWT_Algorithm::jwtES512, "es\r\n"},
  };
  for (const auto& [alg, key] : keys) {
    Options().Header().alg = alg;
    Keys.clear();
    EXPECT_FALSE(Client.Sign().empty());
    EXPECT_EQ(Keys, std::vector<std::string>{key});
    EXPECT_EQ(Decoded(Segments(Inputs.back())[0]),
              R"({"alg":")" + JWTAlgorithmText(alg) + R"(","typ":"JWT"})");
  }

  struct TCase {
    TkfxHTTP_JWT_Algorithm Alg;
    bool Throw;
    TIdBytes Signature;
    std::string Description;
  };
  const TCase cases[] = {
      {TkfxHTTP_JWT_Algorithm::jwtNone, false, {1}, "JWT Token cannot be empty."},
      {TkfxHTTP_JWT_Algorithm::jwtES256, false, {}, "JWT Token cannot be empty."},
      {TkfxHTTP_JWT_Algorithm::jwtES256, true, {1}, "Unable to load private key"},
  };
  for (const TCase& c : cases) {
    Options().Header().alg = c.Alg;
    Outcomes.clear();
    Client.SetSigner([&c](TkfxHTTP_JWT_Algorithm, const TIdBytes&, const TIdBytes&) {
      if (c.Throw) throw Exception("Unable to load private key");
      return c.Signature;
    });
    Client.Start();
    ASSERT_EQ(Outcomes.size(), 1u);
    EXPECT_EQ(Outcomes[0].Kind, "error");
    EXPECT_EQ(Outcomes[0].First, "JWT Error");
    EXPECT_EQ(Outcomes[0].Second, c.Description);
    EXPECT_EQ(Outcomes[0].Data, "");
    if (c.Throw) {
      EXPECT_THROW(Client.Sign(), Exception);  // Sign itself raises
    }
  }
}

TEST(JWTBase64URL, EncodesWithoutPaddingAndDecodesOnlyCanonicalText) {
  struct TCase {
    std::string Bytes, Text;
  };
  const TCase cases[] = {
      {"", ""},       {"f", "Zg"},       {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"}, {std::string("\x00\x10\x83", 3), "ABCD"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.Bytes), c.Text);
    TIdBytes decoded;
    ASSERT_TRUE(Base64URLDecode(c.Text, decoded)) << c.Text;
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.Bytes);
  }
  // Padding, the other alphabet, white space, an impossible length and set
  // bits after the last octet are all refused.
  for (const char* text : {"Zg==", "Zg=", "+/+/", "Zm9v\n", "Zm 9v", "Z", "Zm9vY", "Zh", "Zm9", "Zm/"}) {
    TIdBytes decoded{42};
    EXPECT_FALSE(Base64URLDecode(text, decoded)) << text;
    EXPECT_EQ(decoded, TIdBytes{42});
  }
}

TEST(JWTSecrets, TemporaryKeyCopiesAreWipedWhenTaken) {
  std::string text = "-----BEGIN PRIVATE KEY-----";
  const TkfxSecretBytes secret(std::move(text));
  EXPECT_EQ(std::string(secret.Bytes().begin(), secret.Bytes().end()), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(text, std::string(27, '\0'));  // NOLINT(bugprone-use-after-move): wiped in place
}

}  // namespace
