// The token source of the HTTP/2 client component on its own: one JWT
// token per signing identity kept for its lifetime and signed anew when
// refused or when the identity changes; an OAuth token held until it is
// dropped or its source changes; the authorization line each request gets.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>
#include <string>

#include "test_oauth_client.h"
#include "http2/client/kfxHTTP2_Client_TokenSource.h"
#include "rtl/Thread.h"

namespace {

struct Fixture {
  Fixture() : Options(nullptr), Source(Options) {
    Source.SetTokenClock([this] { return Clock.load(); });
    JWT->JWTOptions().SetRefreshTokenAfter(60);  // seconds
    JWT->JWTOptions().Header().kid = "KEY1";
  }
  // The authorization lines a request gets, with an earlier one in it.
  std::string Step() {
    TkfxHTTP2Request request;
    request.CustomHeaders.Add("Authorization: Bearer stale");
    request.CustomHeaders.Add("apns-topic: com.example.App");
    Source.Authorize(request, [this](TkfxHTTPComponentClient_JWT&) {
      ++Signed;
      return TkfxProviderToken{"Bearer", "jwt" + std::to_string(Signed.load())};
    });
    std::string lines;
    for (int i = 0; i < request.CustomHeaders.Count(); ++i) lines += request.CustomHeaders[i] + "|";
    return lines;
  }

  TkfxHTTP2_Authentication_Token Options;
  TkfxHTTP2_TokenSource Source;
  std::atomic<uint64_t> Clock{1000};
  std::atomic<int> Signed{0};
  TOwned<TkfxHTTPComponentClient_JWT> JWT = MakeOwned<TkfxHTTPComponentClient_JWT>(nullptr);
};

TEST(ClientTokenSource, WithoutASourceRequestsAreLeftAlone) {
  Fixture f;
  EXPECT_EQ(f.Step(), "Authorization: Bearer stale|apns-topic: com.example.App|");
  EXPECT_EQ(f.Signed.load(), 0);
}

TEST(ClientTokenSource, OneJWTTokenPerIdentityForItsLifetime) {
  Fixture f;
  f.Options.SetJWT(f.JWT.get());
  const std::string first = "apns-topic: com.example.App|Authorization: Bearer jwt1|";
  EXPECT_EQ(f.Step(), first);
  EXPECT_EQ(f.Step(), first);  // kept
  f.Clock += 59000;
  EXPECT_EQ(f.Step(), first);  // still young enough
  f.Clock += 2000;
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer jwt2|");  // too old
  // Refused by the server: signed anew once, whoever refused it again.
  f.Source.Refused("jwt2");
  f.Source.Refused("jwt2");
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer jwt3|");
  f.Source.Refused("jwt2");  // an old token's refusal drops nothing
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer jwt3|");
  // Another key id is another identity, with its own token; the first one
  // is still there for it when the key id comes back.
  const std::string identity = f.Source.Identity();
  f.JWT->JWTOptions().Header().kid = "KEY2";
  EXPECT_NE(f.Source.Identity(), identity);
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer jwt4|");
  f.JWT->JWTOptions().Header().kid = "KEY1";
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer jwt3|");
  EXPECT_EQ(f.Signed.load(), 4);
}

// Every part of the signing set-up is part of the identity: changing any
// one gives another identity, and changing it back gives the first again.
TEST(ClientTokenSource, EveryPartOfTheSigningSetUpIsPartOfTheIdentity) {
  Fixture f;
  f.Options.SetJWT(f.JWT.get());
  TkfxHTTP_JWT_Client_Options& o = f.JWT->JWTOptions();
  o.Algorithms().ES().PrivateKey().Add("-----BEGIN PRIVATE KEY-----");
  o.Algorithms().ES().PrivateKey().Add("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49");
  const std::string base = f.Source.Identity();
  const TkfxHTTP_JWT_Algorithm alg = o.Header().alg;
  const std::string typ = o.Header().typ;
  struct Case {
    const char* What;
    std::function<void()> Change, Back;
  };
  const std::vector<Case> cases = {
      {"alg", [&] { o.Header().alg = TkfxHTTP_JWT_Algorithm::jwtHS384; }, [&] { o.Header().alg = alg; }},
      {"typ", [&] { o.Header().typ = "other"; }, [&] { o.Header().typ = typ; }},
      {"kid", [&] { o.Header().kid = "KEY9"; }, [&] { o.Header().kid = "KEY1"; }},
      {"iss", [&] { o.Payload().iss = "TEAM2"; }, [&] { o.Payload().iss = ""; }},
      {"sub", [&] { o.Payload().sub = "s"; }, [&] { o.Payload().sub = ""; }},
      {"aud", [&] { o.Payload().aud = "a"; }, [&] { o.Payload().aud = ""; }},
      {"jti", [&] { o.Payload().jti = "j"; }, [&] { o.Payload().jti = ""; }},
      {"nbf", [&] { o.Payload().nbf = 5; }, [&] { o.Payload().nbf = 0; }},
      {"header member", [&] { o.Header().AddKeyValue("x", "1"); }, [&] { o.Header().ClearKeyValues(); }},
      {"claim", [&] { o.Payload().AddKeyValue("x", "1"); }, [&] { o.Payload().ClearKeyValues(); }},
      {"EC key line", [&] { o.Algorithms().ES().PrivateKey().SetStrings(1, "MIGHAgEAMBMGByqGSM49AgEGCCqGSM4A"); },
       [&] { o.Algorithms().ES().PrivateKey().SetStrings(1, "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49"); }},
      {"EC key length", [&] { o.Algorithms().ES().PrivateKey().Add("-----END PRIVATE KEY-----"); },
       [&] { o.Algorithms().ES().PrivateKey().Delete(2); }},
      {"RSA key", [&] { o.Algorithms().RS().PrivateKey().Add("k"); },
       [&] { o.Algorithms().RS().PrivateKey().Clear(); }},
      {"HMAC secret", [&] { o.Algorithms().HS().SetSecret("s"); }, [&] { o.Algorithms().HS().SetSecret(""); }},
  };
  for (const Case& c : cases) {
    c.Change();
    EXPECT_NE(f.Source.Identity(), base) << c.What;
    c.Back();
    EXPECT_EQ(f.Source.Identity(), base) << c.What;
  }
}

TEST(ClientTokenSource, SigningReportsThroughTheBoundHandlers) {
  Fixture f;
  f.Options.SetJWT(f.JWT.get());
  // What the JWT client reports while it signs is what SignJWT returns;
  // the default options sign nothing and report an error, which is raised.
  std::string reported;
  EXPECT_THROW(f.Source.SignJWT(
                   *f.JWT,
                   [&](TObject*, const std::string& aType, const std::string& aToken, const std::string&) {
                     reported = aType + " " + aToken;
                     f.Source.TokenSigned(aType, aToken);
                   },
                   [](TObject*, const std::string& aError, const std::string& aDescription, const std::string&) {
                     throw Exception("Error " + aError + ". " + aDescription);
                   }),
               Exception);
  EXPECT_TRUE(f.JWT->OnAuthToken);  // bound until the binding ends
  f.Options.SetJWT(nullptr);
  EXPECT_FALSE(f.JWT->OnAuthToken);
  EXPECT_TRUE(reported.empty());
}

TEST(ClientTokenSource, AnOAuthTokenIsHeldUntilDroppedOrItsSourceChanges) {
  Fixture f;
  auto oauth = MakeOwned<TTestOAuthClient>(nullptr);
  f.Options.SetOAuth(oauth.get());
  f.Options.SetJWT(f.JWT.get());  // asked after the OAuth client: left alone
  EXPECT_FALSE(f.Source.HasOAuthToken());
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer tok1|");
  EXPECT_TRUE(f.Source.HasOAuthToken());
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer tok1|");
  f.Source.DropOAuthToken();  // the connection ended
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer tok2|");
  // Another JWT key is another source: the token held is not its own.
  f.JWT->JWTOptions().Header().kid = "KEY2";
  EXPECT_EQ(f.Step(), "apns-topic: com.example.App|Authorization: Bearer tok3|");
  EXPECT_EQ(f.Signed.load(), 0);
  EXPECT_EQ(oauth->Starts.load(), 3);
  f.Options.SetOAuth(nullptr);
  f.Options.SetJWT(nullptr);
}

}  // namespace
