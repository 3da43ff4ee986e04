// apns-push run as a child process: the checks made before any connection,
// the reading of device tokens, the output lines and, against apns-mock, a
// push in both kinds of authentication and batches that the server cuts
// into many connections, sent under one provider token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/apns_mock_harness.h"

namespace {

using namespace apns_test;

const std::string kToken1(64, 'a');
const std::string kToken2 = std::string(62, '0') + "b1";
const std::string kToken3 = std::string(64, 'C');

std::string PushPath() {
  return APNS_PUSH_PATH;
}

std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A loopback port nothing listens on: bound, then closed again.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// apns-push with standard input from a file (sh does the redirection).
CommandResult RunPushWithInput(const std::vector<std::string>& aArgs, const std::string& aInput) {
  std::string command = "exec \"$0\" \"$@\" < \"$APNS_PUSH_INPUT\"";
  std::vector<std::string> argv = {"env",     "APNS_PUSH_INPUT=" + aInput, "sh", "-c", command,
                                   PushPath()};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  return RunCommand(argv);
}

class ApnsPushUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.File("password"), "secret\n");
    WriteFile(dir_.File("bad.p8"),
              "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    WriteFile(dir_.File("array.json"), "[1,2]\n");
    WriteFile(dir_.File("big.json"), "{\"aps\":{\"alert\":\"" + std::string(4100, 'x') + "\"}}");
    WriteFile(dir_.File("limit.json"),
              "{\"a\":\"" + std::string(4096 - 8, 'x') + "\"}\n");  // 4096 octets and a newline
    WriteFile(dir_.File("tokens"), kToken1 + "\n");
  }
  TempDir dir_;
};

TEST_F(ApnsPushUsageTest, HelpAndVersionExitZero) {
  CommandResult help = RunCommand({PushPath(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: apns-push"), std::string::npos);
  for (const char* option :
       {"--cert",      "--password-file", "--key-id",      "--team-id",     "--url",
        "--ca",        "--insecure",      "--tls",         "--proxy",       "--topic",
        "--push-type", "--priority",      "--expiration",  "--collapse-id", "--apns-id",
        "--payload",   "--tokens",        "--connections", "--format",      "--log-file"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  CommandResult version = RunCommand({PushPath(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("apns-push ", 0), 0u) << version.out;
}

// Every problem found before connecting: exit status 2, one line on stderr
// naming it, nothing on stdout.
TEST_F(ApnsPushUsageTest, ProblemsFoundBeforeConnectingExitTwoWithOneLine) {
  const std::string p12 = FixturePath("client.p12");
  const std::string p8 = FixturePath("AuthKey_TEST123456.p8");
  const std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort());
  const std::vector<std::string> cert = {"--cert", p12, "--password", "secret",
                                         "--url",  url, "--topic",    "com.example.app"};
  const std::vector<std::string> key = {
      "--key",      p8,      "--key-id", "TEST123456", "--team-id",
      "TEAM123456", "--url", url,        "--topic",    "com.example.app"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::string payload = R"({"aps":{"alert":"hi"}})";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--topic"}, "--topic needs a value"},
      {{"--payload", payload, kToken1}, "no authentication"},
      {with(cert, {"--key", p8, "--payload", payload, kToken1}), "exclude each other"},
      {{"--key", p8, "--topic", "t", "--payload", payload, kToken1},
       "needs --key, --key-id and --team-id"},
      {with(cert, {"--password-file", dir_.File("password"), "--payload", payload, kToken1}),
       "--password and --password-file"},
      {with(cert, {"--production", "--payload", payload, kToken1}),
       "--sandbox, --production and --url"},
      {with(cert, {"--tls", "gnutls", "--payload", payload, kToken1}),
       "expected schannel or openssl"},
      {with(cert, {"--priority", "11", "--payload", payload, kToken1}), "--priority"},
      {with(cert, {"--apns-id", "not-a-uuid", "--payload", payload, kToken1}), "--apns-id"},
      {with(cert, {"--format", "xml", "--payload", payload, kToken1}), "expected json or text"},
      {with(cert, {"--connections", "0", "--payload", payload, kToken1}), "--connections"},
      {with(cert, {"--insecure", "--ca", FixturePath("ca.crt"), "--payload", payload, kToken1}),
       "--ca and --insecure"},
      {cert, "cannot both come from standard input"},
      {with(cert, {"--payload", payload}), "no device tokens"},
      {{"--cert", p12, "--password", "secret", "--url", url, "--payload", payload, kToken1},
       "--topic is required"},
      // files
      {{"--cert", dir_.File("missing.p12"), "--url", url, "--topic", "t", "--payload", payload,
        kToken1},
       "cannot read certificate"},
      {{"--cert", FixturePath("ca.crt"), "--url", url, "--topic", "t", "--payload", payload,
        kToken1},
       "is not a PKCS#12"},
      {{"--cert", p12, "--password", "wrong", "--url", url, "--topic", "t", "--payload", payload,
        kToken1},
       "wrong password for certificate"},
      {{"--cert", p12, "--url", url, "--topic", "t", "--payload", payload, kToken1},
       "wrong password for certificate"},
      {{"--cert", p12, "--password-file", dir_.File("missing"), "--url", url, "--topic", "t",
        "--payload", payload, kToken1},
       "cannot read password file"},
      {{"--key", dir_.File("bad.p8"), "--key-id", "K", "--team-id", "T", "--url", url, "--topic",
        "t", "--payload", payload, kToken1},
       "is not a PEM private key"},
      {{"--key", FixturePath("ca.crt"), "--key-id", "K", "--team-id", "T", "--url", url, "--topic",
        "t", "--payload", payload, kToken1},
       "is not a PEM private key"},
      {with(key, {"--ca", dir_.File("missing.pem"), "--payload", payload, kToken1}),
       "cannot read CA file"},
      {with(key, {"--tokens", dir_.File("missing"), "--payload", payload}),
       "cannot read token file"},
      // payloads
      {with(key, {"--payload", "{\"aps\":", kToken1}), "not a JSON object: unexpected end"},
      {with(key, {"--payload", "{\"a\":1} x", kToken1}), "unexpected text after the object"},
      {with(key, {"--payload", "{'a':1}", kToken1}), "not a JSON object"},
      {with(key, {"--payload", "@" + dir_.File("array.json"), kToken1}), "is not a JSON object"},
      {with(key, {"--payload", "@" + dir_.File("big.json"), kToken1}), "APNs accepts at most 4096"},
      {with(key, {"--payload", "@" + dir_.File("missing.json"), kToken1}),
       "cannot read payload file"},
      {with(key, {"--payload", "", kToken1}), "is empty"},
      // addresses
      {with(key, {"--proxy", "ftp://127.0.0.1:21", "--payload", payload, kToken1}),
       "must be http, socks5, socks4 or socks4a"},
      {with(key, {"--proxy", "http://127.0.0.1", "--payload", payload, kToken1}), "no port"},
      {with(key, {"--proxy", "socks5://127.0.0.1:99999", "--payload", payload, kToken1}),
       "bad port"},
      {with(key, {"--proxy", "127.0.0.1:3128", "--payload", payload, kToken1}),
       "expected scheme://host:port"},
      {with(key, {"--proxy", "http://u%zz:p@127.0.0.1:3128", "--payload", payload, kToken1}),
       "bad %-escape"},
      {{"--key", p8, "--key-id", "K", "--team-id", "T", "--url", "http://127.0.0.1:1", "--topic",
        "t", "--payload", payload, kToken1},
       "expected https://host:port"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PushPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = RunCommand(argv);
    SCOPED_TRACE(c.message + " / stderr: " + r.err);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.err.rfind("apns-push: ", 0), 0u);
    EXPECT_NE(r.err.find(c.message), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  // The password from the environment: a wrong one is found the same way.
  CommandResult env = RunCommand(with({"env", "APNS_CERT_PASSWORD=wrong", PushPath(), "--cert", p12,
                                       "--url", url, "--topic", "t", "--payload", payload},
                                      {kToken1}));
  EXPECT_EQ(env.exit_code, 2);
  EXPECT_NE(env.err.find("wrong password"), std::string::npos) << env.err;
}

// Good credentials and inputs pass every check and reach the connect, which
// fails on a closed port: exit status 3 and still one line per token.
// Tokens come from a file with blank lines and comments; a malformed one is
// reported with its line and not sent.
TEST_F(ApnsPushUsageTest, TokensFromFileOrStdinEachGetOneLine) {
  const std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort());
  WriteFile(dir_.File("tokens.txt"), "# devices\n" + kToken1 + "\n\n  " + kToken2 +
                                         "  \r\n# retired\nxyz\n" + kToken3 + "\n");
  WriteFile(dir_.File("payload.json"), R"({"aps":{"alert":"from stdin"}})");
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input, a file
    std::string where;  // where the malformed token is reported
  } cases[] = {
      {{"--tokens", dir_.File("tokens.txt"), "--payload", "@" + dir_.File("limit.json")},
       "",
       dir_.File("tokens.txt") + ":6:"},
      {{"--payload", R"({"aps":{}})"}, dir_.File("tokens.txt"), "standard input:6:"},
      {{kToken1, kToken2, "xyz", kToken3}, dir_.File("payload.json"), "argument 3:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--cert",          FixturePath("client.p12"),
                                     "--password-file", dir_.File("password"),
                                     "--url",           url,
                                     "--topic",         "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> argv = {PushPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = c.input.empty() ? RunCommand(argv) : RunPushWithInput(args, c.input);
    SCOPED_TRACE(c.where + " / stderr: " + r.err);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find(c.where + " malformed device token \"xyz\""), std::string::npos);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const std::string expected[] = {kToken1, kToken2, "xyz", kToken3};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(JsonMember(lines[i], "token"), "\"" + expected[i] + "\"");
      EXPECT_EQ(JsonMember(lines[i], "status"), "0");
      EXPECT_FALSE(JsonMember(lines[i], "time_ms").empty());
    }
    EXPECT_EQ(JsonMember(lines[2], "reason"), "\"MalformedDeviceToken\"");
    EXPECT_NE(JsonMember(lines[0], "reason"), "\"\"");
  }
  // The same lines for people.
  CommandResult text = RunCommand({PushPath(), "--key", FixturePath("AuthKey_TEST123456.p8"),
                                   "--key-id", "K", "--team-id", "T", "--url", url, "--topic", "t",
                                   "--payload", "{}", "--format", "text", kToken1, "xyz"});
  EXPECT_EQ(text.exit_code, 3);
  std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 2u) << text.out;
  EXPECT_EQ(lines[0].rfind(kToken1 + "  ---  ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("xyz  ---  MalformedDeviceToken  ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" ms"), std::string::npos);
}

// A push to apns-mock in both kinds of authentication, as the README shows it.
TEST(ApnsPushInteropTest, PushesToTheMockInBothAuthModes) {
  std::vector<std::string> options = ApnsMock::BothAuthModes();
  options.insert(options.end(), {"--unregistered", kToken3 + ":1700000000000"});
  ApnsMock mock(options);
  TempDir dir;
  WriteFile(dir.File("password"), "secret\n");
  const std::string url = "https://127.0.0.1:" + std::to_string(mock.port());
  const std::vector<std::string> common = {"--url",     url,
                                           "--ca",      FixturePath("ca.crt"),
                                           "--tls",     "openssl",
                                           "--topic",   "com.example.app",
                                           "--payload", R"({"aps":{"alert":"hello"}})",
                                           kToken1,     kToken2,
                                           kToken3};
  const std::vector<std::string> modes[] = {
      {"--cert", FixturePath("client.p12"), "--password-file", dir.File("password")},
      {"--key", FixturePath("AuthKey_TEST123456.p8"), "--key-id", std::string(kKeyId), "--team-id",
       std::string(kTeamId)},
  };
  size_t sent = 0;
  for (const auto& mode : modes) {
    std::vector<std::string> argv = {PushPath()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.insert(argv.end(), common.begin(), common.end());
    CommandResult r = RunCommand(argv, 60s);
    SCOPED_TRACE(mode[0] + " / stderr: " + r.err);
    EXPECT_EQ(r.exit_code, 1);  // the unregistered token is rejected
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(JsonMember(lines[i], "status"), "200") << lines[i];
      EXPECT_EQ(JsonMember(lines[i], "reason"), "\"\"");
      EXPECT_GT(JsonMember(lines[i], "apns-id").size(), 2u);
    }
    EXPECT_EQ(JsonMember(lines[2], "status"), "410") << lines[2];
    EXPECT_EQ(JsonMember(lines[2], "reason"), "\"Unregistered\"");
    EXPECT_EQ(JsonMember(lines[2], "timestamp"), "1700000000000");
    sent += 3;
  }
  EXPECT_EQ(mock.LogLines().size(), sent);
}

// A batch of device tokens, distinct and well formed, one per line.
std::vector<std::string> MakeTokens(size_t aCount, unsigned aSeed) {
  std::mt19937_64 random(aSeed);
  std::vector<std::string> tokens;
  char hex[17];
  for (size_t i = 0; i < aCount; ++i) {
    std::string token;
    for (int k = 0; k < 4; ++k) {
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random()));
      token += hex;
    }
    tokens.push_back(token);
  }
  return tokens;
}

// The device token of a request in the mock's log.
std::string LoggedToken(const std::string& aLine) {
  const std::string key = "\"/3/device/";
  const size_t at = aLine.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return aLine.substr(start, aLine.find('"', start) - start);
}

// What a batch left behind: apns-push's lines by token and the mock's
// requests by token.
struct BatchRecord {
  std::map<std::string, std::vector<std::string>> lines;  // token -> output lines
  std::map<std::string, int> accepted;                    // token -> 200s in the mock's log
  std::map<std::string, int> connections;                 // "conn" values in the log
};

BatchRecord Record(const CommandResult& aRun, const ApnsMock& aMock) {
  BatchRecord record;
  for (const std::string& line : Lines(aRun.out)) {
    std::string token = JsonMember(line, "token");
    if (token.size() >= 2) token = token.substr(1, token.size() - 2);
    record.lines[token].push_back(line);
  }
  for (const std::string& line : aMock.LogLines()) {
    ++record.connections[JsonMember(line, "conn")];
    if (JsonMember(line, "status") == "200") ++record.accepted[LoggedToken(line)];
  }
  return record;
}

// Every device token read gets exactly one line, also when the server ends
// its connections in the middle of a batch, with a GOAWAY or by closing the
// socket; and none is sent twice: no token is accepted twice by the server.
// A token reported accepted was accepted by the server; one the server
// accepted but whose answer a closing connection cut off is reported as not
// known, never as sent again.
TEST(ApnsPushInteropTest, EveryTokenGetsOneLineWhenTheServerEndsConnections) {
  constexpr size_t kTokens = 20000;
  const std::vector<std::string> tokens = MakeTokens(kTokens, 17);
  TempDir dir;
  std::string text;
  for (const std::string& t : tokens) text += t + "\n";
  WriteFile(dir.File("tokens"), text);
  struct Case {
    std::vector<std::string> mock;
    std::vector<std::string> auth;
  } cases[] = {
      {{"--goaway-after", "3000"}, {"--cert", FixturePath("client.p12"), "--password", "secret"}},
      {{"--close-after", "3000"},
       {"--key", FixturePath("AuthKey_TEST123456.p8"), "--key-id", std::string(kKeyId),
        "--team-id", std::string(kTeamId)}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = ApnsMock::BothAuthModes();
    options.insert(options.end(), c.mock.begin(), c.mock.end());
    ApnsMock mock(options);
    std::vector<std::string> argv = {PushPath(),
                                     "--url",
                                     "https://127.0.0.1:" + std::to_string(mock.port()),
                                     "--ca",
                                     FixturePath("ca.crt"),
                                     "--tls",
                                     "openssl",
                                     "--topic",
                                     "com.example.app",
                                     "--payload",
                                     R"({"aps":{"alert":"batch"}})",
                                     "--tokens",
                                     dir.File("tokens")};
    argv.insert(argv.end(), c.auth.begin(), c.auth.end());
    const CommandResult r = RunCommand(argv, 45s);
    SCOPED_TRACE(c.mock[0] + " / stderr: " + r.err);
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);  // 1 is also a sanitizer's status
    const BatchRecord record = Record(r, mock);
    EXPECT_GT(record.connections.size(), 3u);  // the server really ended connections
    size_t reported = 0, twice = 0, acceptedUnknown = 0;
    for (const std::string& token : tokens) {
      auto line = record.lines.find(token);
      ASSERT_NE(line, record.lines.end()) << "no line for " << token;
      ASSERT_EQ(line->second.size(), 1u) << line->second[0];
      ++reported;
      auto accepted = record.accepted.find(token);
      const int count = accepted == record.accepted.end() ? 0 : accepted->second;
      twice += count > 1;
      if (JsonMember(line->second[0], "status") == "200")
        EXPECT_EQ(count, 1) << line->second[0];
      else
        acceptedUnknown += count;
    }
    EXPECT_EQ(reported, kTokens);
    EXPECT_EQ(record.lines.size(), kTokens);
    EXPECT_EQ(twice, 0u);
    // Most go through; those whose connection ended under them are reported.
    const size_t failed = std::count_if(record.lines.begin(), record.lines.end(), [](const auto& l) {
      return JsonMember(l.second[0], "status") != "200";
    });
    EXPECT_LT(failed, kTokens / 2) << acceptedUnknown << " of them accepted by the server";
    EXPECT_EQ(r.exit_code, failed ? 1 : 0);
  }
}

// Under a sanitizer the programs run several times slower: the big batches
// are a tenth of their size there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kBigBatch = 10000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kBigBatch = 10000;
#else
constexpr size_t kBigBatch = 100000;
#endif
#else
constexpr size_t kBigBatch = 100000;
#endif

struct OneTokenCase {
  const char* Name;
  std::vector<std::string> Mock;  // how the server ends its connections
  int Connections;
};

class ApnsPushOneToken : public ::testing::TestWithParam<OneTokenCase> {};

// A big batch with provider tokens while the server ends every connection
// after 1000 requests, over one connection and over four: every device
// token gets exactly one line, none is delivered twice, and the whole batch
// goes out under one provider token (the server refuses a new token sooner
// than 20 minutes after the last, as APNs does).
TEST_P(ApnsPushOneToken, EveryTokenOneLineAndOneProviderToken) {
  const OneTokenCase& c = GetParam();
  const std::vector<std::string> tokens = MakeTokens(kBigBatch, 23);
  TempDir dir;
  std::string text;
  for (const std::string& t : tokens) text += t + "\n";
  WriteFile(dir.File("tokens"), text);
  std::vector<std::string> options = ApnsMock::BothAuthModes();
  options.insert(options.end(), c.Mock.begin(), c.Mock.end());
  ApnsMock mock(options);
  const CommandResult r = RunCommand(
      {PushPath(), "--url", "https://127.0.0.1:" + std::to_string(mock.port()), "--ca", FixturePath("ca.crt"),
       "--tls", "openssl", "--key", FixturePath("AuthKey_TEST123456.p8"), "--key-id", std::string(kKeyId),
       "--team-id", std::string(kTeamId), "--topic", "com.example.app", "--payload", R"({"aps":{"alert":"one"}})",
       "--connections", std::to_string(c.Connections), "--tokens", dir.File("tokens")},
      300s);
  SCOPED_TRACE("stderr: " + r.err);
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
  const BatchRecord record = Record(r, mock);
  size_t failed = 0, cutOff = 0, twice = 0;
  std::string failures;  // the first few lines of those not accepted
  for (const std::string& token : tokens) {
    auto line = record.lines.find(token);
    ASSERT_NE(line, record.lines.end()) << "no line for " << token;
    ASSERT_EQ(line->second.size(), 1u) << line->second[0];
    if (JsonMember(line->second[0], "status") != "200" && ++failed <= 3) failures += line->second[0] + "\n";
    cutOff += line->second[0].find("The connection ended before the answer") != std::string::npos;
    auto accepted = record.accepted.find(token);
    twice += accepted != record.accepted.end() && accepted->second > 1;
  }
  EXPECT_EQ(record.lines.size(), tokens.size());
  EXPECT_EQ(twice, 0u);
  std::set<std::string> providerTokens;
  for (const std::string& line : mock.LogLines()) {
    const std::string hash = JsonMember(line, "token_hash");
    if (hash != "null") providerTokens.insert(hash);
  }
  EXPECT_EQ(providerTokens.size(), 1u);
  EXPECT_GT(record.connections.size(), kBigBatch / 1000 / 2);  // the server really ended connections
  // A GOAWAY cuts nothing off: what the server did not process goes again,
  // and a connection that is being made again has not failed, so nothing
  // fails. An abrupt close cuts off answers, which are reported, not resent.
  if (c.Mock[0] == "--goaway-after") {
    EXPECT_EQ(cutOff, 0u) << failures;
    EXPECT_EQ(failed, 0u) << failures;
  }
  EXPECT_EQ(r.exit_code, failed ? 1 : 0);
  std::cout << c.Name << ": " << tokens.size() << " device tokens, " << providerTokens.size()
            << " provider token(s), " << record.connections.size() << " connections, " << failed
            << " reported failed\n";
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ApnsPushOneToken,
    ::testing::Values(OneTokenCase{"GoAwayOneConnection", {"--goaway-after", "1000"}, 1},
                      OneTokenCase{"GoAwayFourConnections", {"--goaway-after", "1000"}, 4},
                      OneTokenCase{"CloseOneConnection", {"--close-after", "1000"}, 1},
                      OneTokenCase{"CloseFourConnections", {"--close-after", "1000"}, 4}),
    [](const auto& info) { return std::string(info.param.Name); });

// --connections spreads a batch over that many connections; each token is
// still sent once and answered once.
TEST(ApnsPushInteropTest, ConnectionsSpreadABatch) {
  const std::vector<std::string> tokens = MakeTokens(3000, 3);
  TempDir dir;
  std::string text;
  for (const std::string& t : tokens) text += t + "\n";
  WriteFile(dir.File("tokens"), text);
  ApnsMock mock(ApnsMock::BothAuthModes());
  const CommandResult r = RunCommand(
      {PushPath(), "--url", "https://127.0.0.1:" + std::to_string(mock.port()), "--ca",
       FixturePath("ca.crt"), "--tls", "openssl", "--key", FixturePath("AuthKey_TEST123456.p8"),
       "--key-id", std::string(kKeyId), "--team-id", std::string(kTeamId), "--topic",
       "com.example.app", "--payload", R"({"aps":{}})", "--connections", "3", "--format", "text",
       "--tokens", dir.File("tokens")},
      45s);
  SCOPED_TRACE("stderr: " + r.err);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), tokens.size());
  std::map<std::string, int> seen;
  for (const std::string& line : lines) {
    ++seen[line.substr(0, line.find(' '))];
    EXPECT_NE(line.find("  200  accepted  apns-id "), std::string::npos) << line;
  }
  for (const std::string& t : tokens) EXPECT_EQ(seen[t], 1) << t;
  std::map<std::string, int> connections, accepted;
  for (const std::string& line : mock.LogLines()) {
    ++connections[JsonMember(line, "conn")];
    ++accepted[LoggedToken(line)];
  }
  EXPECT_EQ(connections.size(), 3u);
  for (const auto& [conn, count] : connections) EXPECT_GT(count, 100) << "connection " << conn;
  EXPECT_EQ(accepted.size(), tokens.size());
}

// --ca reaches the SChannel handler as its root certificate file: the
// private CA is trusted without SSL_CERT_FILE in the environment (the
// program inherits this one), in both kinds of authentication; without --ca
// the server's certificate is refused.
TEST(ApnsPushInteropTest, SChannelTrustsTheCAFileWithoutTheEnvironment) {
  unsetenv("SSL_CERT_FILE");
  ApnsMock mock(ApnsMock::BothAuthModes());
  TempDir dir;
  WriteFile(dir.File("password"), "secret\n");
  const std::vector<std::string> common = {
      "--url",     "https://127.0.0.1:" + std::to_string(mock.port()),
      "--tls",     "schannel",
      "--topic",   "com.example.app",
      "--payload", R"({"aps":{"alert":"schannel"}})",
      kToken1};
  const std::vector<std::string> modes[] = {
      {"--cert", FixturePath("client.p12"), "--password-file", dir.File("password")},
      {"--key", FixturePath("AuthKey_TEST123456.p8"), "--key-id", std::string(kKeyId), "--team-id",
       std::string(kTeamId)},
  };
  size_t accepted = 0;
  for (const auto& mode : modes) {
    for (const bool withCA : {true, false}) {
      std::vector<std::string> argv = {PushPath()};
      argv.insert(argv.end(), mode.begin(), mode.end());
      if (withCA) argv.insert(argv.end(), {"--ca", FixturePath("ca.crt")});
      argv.insert(argv.end(), common.begin(), common.end());
      const CommandResult r = RunCommand(argv, 60s);
      SCOPED_TRACE(mode[0] + (withCA ? " with --ca" : " without --ca") + " / stderr: " + r.err);
      if (withCA) {
        EXPECT_EQ(r.exit_code, 0);
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(JsonMember(lines[0], "status"), "200") << lines[0];
        ++accepted;
      } else {
        // The mock sends the test CA along (it also verifies clients by it):
        // an untrusted root.
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_NE(r.out.find("\"reason\":\"SChannel initialization error: "
                             "CertVerifyCertificateChainPolicy.vStatus = 800B0109\""),
                  std::string::npos)
            << r.out;
      }
    }
  }
  EXPECT_EQ(mock.LogLines().size(), accepted);
}

}  // namespace
