// The command line on its own: values, switches, tokens and the one-line
// problems of a single option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/apns-push/addresses.h"
#include "tools/apns-push/error.h"
#include "tools/apns-push/options.h"

namespace {

using namespace apns_push;

Options Parse(std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), "apns-push");
  std::vector<char*> argv;
  for (std::string& a : aArgs) argv.push_back(a.data());
  return ParseArguments(static_cast<int>(argv.size()), argv.data());
}

std::string Problem(std::vector<std::string> aArgs) {
  try {
    Parse(std::move(aArgs));
  } catch (const EUsageError& e) {
    return e.Message();
  }
  return "";
}

TEST(ApnsPushOptions, ValuesSwitchesAndTokens) {
  const Options o = Parse({"--cert=c.p12", "--password", "", "--production", "--tls", "openssl",
                           "--priority", "5", "--format=text", "--connections", "4", "tok1", "--",
                           "--not-an-option"});
  EXPECT_EQ(o.CertFile, "c.p12");
  EXPECT_TRUE(o.HavePassword);
  EXPECT_EQ(o.Server, "https://api.push.apple.com");
  EXPECT_EQ(o.ServerChoices, 1);
  EXPECT_EQ(o.TLS, TwsTLSIOHandler::iohOpenSSL);
  EXPECT_EQ(o.Priority, "5");
  EXPECT_TRUE(o.Text);
  EXPECT_EQ(o.Connections, 4);
  EXPECT_EQ(o.Tokens, (std::vector<std::string>{"tok1", "--not-an-option"}));
  // The default server is the development one, on port 443.
  const Options d = Parse({});
  EXPECT_EQ(ParseServer(d.Server).Host, "api.sandbox.push.apple.com");
  EXPECT_EQ(ParseServer(d.Server).Port, 443);
}

TEST(ApnsPushOptions, EachBadOptionIsOneProblem) {
  const struct {
    std::vector<std::string> Args;
    std::string Problem;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus (see apns-push --help)"},
      {{"--topic"}, "--topic needs a value"},
      {{"--insecure=yes"}, "--insecure takes no value"},
      {{"--priority", "0"}, "--priority: expected a number from 1 to 10, not \"0\""},
      {{"--expiration", "soon"}, "--expiration: expected a UNIX time in seconds (0: do not store), not \"soon\""},
      {{"--collapse-id", std::string(65, 'x')}, "--collapse-id: at most 64 octets, not \"" + std::string(65, 'x') + "\""},
      {{"--apns-id", "123e4567-e89b-12d3-a456-4266554400aZ"}, "--apns-id: expected a UUID like 123e4567-e89b-12d3-a456-4266554400a0, not \"123e4567-e89b-12d3-a456-4266554400aZ\""},
      {{"--connections", "1001"}, "--connections: expected a number from 1 to 1000, not \"1001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Problem(c.Args), c.Problem);
}

TEST(ApnsPushAddresses, ServersAndProxies) {
  const HostPort v6 = ParseServer("https://[::1]:2197/");
  EXPECT_EQ(v6.Host, "::1");
  EXPECT_EQ(v6.Port, 2197);
  const ProxySetting p = ParseProxy("socks5://us%40er:p%3Ass@127.0.0.1:1080/");
  EXPECT_EQ(p.Type, TwsProxy::pxySocks5);
  EXPECT_EQ(p.User, "us@er");
  EXPECT_EQ(p.Password, "p:ss");
  EXPECT_EQ(p.Address.Host, "127.0.0.1");
  EXPECT_EQ(p.Address.Port, 1080);
  const struct {
    std::string URL;
    bool Proxy;
    std::string Problem;
  } bad[] = {
      {"http://h:1", false, "server URL \"http://h:1\": expected https://host:port"},
      {"https://h:1/3/device", false, "server URL \"https://h:1/3/device\": expected https://host:port"},
      {"https://h:0", false, "server URL \"https://h:0\": bad port \":0\""},
      {"https://[::1:443", false, "server URL \"https://[::1:443\": missing ] after the IPv6 address"},
      {"http://h", true, "proxy URL \"http://h\": no port"},
      {"ftp://h:21", true, "proxy URL \"ftp://h:21\": the scheme must be http, socks5, socks4 or socks4a"},
      {"http://:p@h:1", true, "proxy URL \"http://:p@h:1\": empty user name"},
      {"http://u%zz@h:1", true, "bad %-escape in the proxy URL \"http://u%zz@h:1\""},
  };
  for (const auto& c : bad) {
    try {
      c.Proxy ? (void)ParseProxy(c.URL) : (void)ParseServer(c.URL);
      ADD_FAILURE() << c.URL;
    } catch (const EUsageError& e) {
      EXPECT_EQ(e.Message(), c.Problem);
    }
  }
}

}  // namespace
