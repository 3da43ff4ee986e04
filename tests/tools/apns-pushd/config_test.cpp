// The configuration of apns-pushd: a sound file read whole, and each kind of
// mistake refused with a message that names the key (and never a secret).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "tools/apns-pushd/config.h"

namespace {

using apns_pushd::Config;
using apns_pushd::EConfigError;
using apns_pushd::ParseConfig;
using namespace apns_test;

const std::string kApiToken = "api-token-0123456789";

std::string TokenApp(const std::string& aExtra = "") {
  return "[[app]]\nname = \"demo\"\nserver = \"https://127.0.0.1:2197\"\ntopic = \"com.example.app\"\n"
         "key = \"" + FixturePath("AuthKey_TEST123456.p8") + "\"\nkey_id = \"TEST123456\"\nteam_id = \"TEAM123456\"\n" +
         aExtra;
}

std::string Top(const std::string& aExtra = "") {
  return "api_tokens = [\"" + kApiToken + "\"]\n" + aExtra;
}

TEST(ApnsPushdConfig, SoundFileIsReadWhole) {
  TempDir dir;
  WriteFile(dir.File("password"), "secret\n");
  const std::string text = Top("listen = \"127.0.0.1:0\"\nqueue_max = 50\nbody_limit = 2048\n"
                               "outcome_file = \"" + dir.File("out.jsonl") + "\"\n"
                               "webhook = \"http://127.0.0.1:9/hook\"\n") +
                           TokenApp("connections = 3\ntls = \"openssl\"\n"
                                    "proxy = \"socks5://user:p%40ss@127.0.0.1:1080\"\n") +
                           "[[app]]\nname = \"cert-app\"\nserver = \"production\"\n"
                           "certificate = \"" + FixturePath("client.p12") + "\"\n"
                           "password_file = \"" + dir.File("password") + "\"\n";
  const Config c = ParseConfig(text, "test.toml");
  EXPECT_EQ(c.Listen.Host, "127.0.0.1");
  EXPECT_EQ(c.Listen.Port, 0);
  EXPECT_EQ(c.QueueMax, 50u);
  EXPECT_EQ(c.BodyLimit, 2048u);
  EXPECT_EQ(c.Queue, "memory");
  ASSERT_EQ(c.Apps.size(), 2u);
  const auto& a = c.Apps[0];
  EXPECT_TRUE(a.TokenMode());
  EXPECT_EQ(a.Server.Host, "127.0.0.1");
  EXPECT_EQ(a.Server.Port, 2197);
  EXPECT_EQ(a.Connections, 3);
  EXPECT_EQ(a.TLS, TwsTLSIOHandler::iohOpenSSL);
  EXPECT_TRUE(a.Proxy.Enabled);
  EXPECT_EQ(a.Proxy.Type, TwsProxy::pxySocks5);
  EXPECT_EQ(a.Proxy.User, "user");
  EXPECT_EQ(a.Proxy.Password, "p@ss");
  const auto& b = c.Apps[1];
  EXPECT_FALSE(b.TokenMode());
  EXPECT_EQ(b.Server.Host, "api.push.apple.com");
  EXPECT_EQ(b.Server.Port, 443);
  EXPECT_EQ(b.CertPassword, "secret");
  EXPECT_EQ(c.FindApp("cert-app"), &c.Apps[1]);
  EXPECT_EQ(c.FindApp("nope"), nullptr);
}

TEST(ApnsPushdConfig, PasswordFromTheEnvironment) {
  setenv("APNS_PUSHD_TEST_PASSWORD", "from-env", 1);
  const Config c = ParseConfig(Top() + "[[app]]\nname = \"c\"\ncertificate = \"" + FixturePath("client.p12") +
                                   "\"\npassword_env = \"APNS_PUSHD_TEST_PASSWORD\"\n",
                               "t.toml");
  EXPECT_EQ(c.Apps[0].CertPassword, "from-env");
  unsetenv("APNS_PUSHD_TEST_PASSWORD");
}

struct BadCase {
  const char* name;
  std::string text;
  std::string message;  // a part of the error message
};

TEST(ApnsPushdConfig, MistakesAreRefusedNamingTheKey) {
  const std::string key = FixturePath("AuthKey_TEST123456.p8");
  const BadCase cases[] = {
      {"not TOML", "api_tokens = [\n", "t.toml:"},
      {"no API token", TokenApp(), "api_tokens: the API needs at least one bearer token"},
      {"short API token", "api_tokens = [\"short\"]\n" + TokenApp(), "api_tokens: each token needs 16 or more"},
      {"no app", Top(), "app: at least one [[app]] table is needed"},
      {"unknown top key", Top("queue_maxx = 5\n") + TokenApp(), "queue_maxx: unknown key"},
      {"unknown app key", Top() + TokenApp("conections = 2\n"), "app \"demo\".conections: unknown key"},
      {"wrong type", Top("queue_max = \"many\"\n") + TokenApp(), "queue_max: expected a whole number"},
      {"out of range", Top() + TokenApp("connections = 0\n"), "app \"demo\".connections: expected a number from 1 to 64"},
      {"bad listen", Top("listen = \"127.0.0.1\"\n") + TokenApp(), "listen: no port"},
      {"bad queue", Top("queue = \"mysql://x\"\n") + TokenApp(), "queue: expected \"memory\" or \"redis://"},
      {"bad webhook", Top("webhook = \"ftp://x\"\n") + TokenApp(), "webhook: expected http://"},
      {"app without name", Top() + "[[app]]\ntopic = \"x\"\n", "app[0].name: every app needs a name"},
      {"app named twice", Top() + TokenApp() + TokenApp(), "app \"demo\": named twice"},
      {"bad server", Top() + "[[app]]\nname = \"a\"\nserver = \"http://x\"\nkey = \"" + key +
                         "\"\nkey_id = \"K\"\nteam_id = \"T\"\n",
       "app \"a\".server: expected sandbox, production or https://host[:port]"},
      {"no credentials", Top() + "[[app]]\nname = \"a\"\n", "app \"a\".key: no credentials"},
      {"key without ids", Top() + "[[app]]\nname = \"a\"\nkey = \"" + key + "\"\n",
       "app \"a\".key: token authentication needs key, key_id and team_id"},
      {"key and certificate", Top() + TokenApp("certificate = \"" + FixturePath("client.p12") + "\"\n"),
       "give either key or certificate"},
      {"missing key file", Top() + "[[app]]\nname = \"a\"\nkey = \"/nonexistent/k.p8\"\nkey_id = \"K\"\nteam_id = \"T\"\n",
       "app \"a\".key: cannot read /nonexistent/k.p8"},
      {"password without certificate", Top() + TokenApp("password_env = \"X\"\n"), "a password belongs to a certificate"},
      {"unset password variable", Top() + "[[app]]\nname = \"c\"\ncertificate = \"" + FixturePath("client.p12") +
                                      "\"\npassword_env = \"APNS_PUSHD_TEST_UNSET\"\n",
       "the variable APNS_PUSHD_TEST_UNSET is not set"},
      {"bad proxy", Top() + TokenApp("proxy = \"gopher://x:1\"\n"), "app \"demo\".proxy: the scheme must be"},
      {"backoff bounds crossed", Top() + TokenApp("reconnect_backoff_first_ms = 500\nreconnect_backoff_max_ms = 100\n"),
       "app \"demo\".reconnect_backoff_max_ms: must not be below"},
      {"bad tls", Top() + TokenApp("tls = \"gnutls\"\n"), "app \"demo\".tls: expected"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseConfig(c.text, "t.toml");
      ADD_FAILURE() << "accepted";
    } catch (const EConfigError& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
      EXPECT_EQ(e.Message().find(kApiToken), std::string::npos) << e.Message();
    }
  }
}

TEST(ApnsPushdConfig, SecretsStayOutOfMessages) {
  // A proxy password and API token in a file with a mistake elsewhere.
  try {
    ParseConfig(Top() + TokenApp("proxy = \"http://u:hunter2@127.0.0.1:99999\"\n"), "t.toml");
    ADD_FAILURE() << "accepted";
  } catch (const EConfigError& e) {
    EXPECT_NE(e.Message().find("app \"demo\".proxy: bad port"), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("hunter2"), std::string::npos);
    EXPECT_EQ(e.Message().find(kApiToken), std::string::npos);
  }
}

}  // namespace
