// apns-push run as a child process: the checks made before any connection,
// the reading of device tokens, the output lines and, against apns-mock, a
// push in both kinds of authentication and batches that the server cuts
// into many connections, sent under one provider token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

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
    WriteFile(dir_.File("voip-big.json"), "{\"a\":\"" + std::string(5121 - 8, 'x') + "\"}");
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
      {with(key, {"--push-type", "voip", "--payload", "@" + dir_.File("voip-big.json"), kToken1}),
       "APNs accepts at most 5120"},
      // payload options, input, sending
      {with(key, {"--alert", "hi", "--data", "link", kToken1}), "--data: expected KEY=JSON"},
      {with(key, {"--alert", "hi", "--data", "=1", kToken1}), "--data: expected KEY=JSON"},
      {with(key, {"--alert", "hi", "--data", "link=http://x", kToken1}),
       "--data link: the value is not JSON"},
      {with(key, {"--alert", "hi", "--data", "aps={}", kToken1}), "--data: the \"aps\" dictionary"},
      {with(key, {"--alert", std::string(4100, 'x'), kToken1}),
       "payload (the payload options) is 4120 octets; APNs accepts at most 4096"},
      {with(key, {"--badge", "-1", "--payload", payload, kToken1}), "--badge"},
      {with(key, {"--interruption-level", "loud", "--payload", payload, kToken1}),
       "expected passive, active, time-sensitive or critical"},
      {with(key, {"--relevance-score", "1.5", "--payload", payload, kToken1}), "from 0 to 1"},
      {with(key, {"--rate", "0", "--payload", payload, kToken1}), "--rate: expected notifications per second"},
      {with(key, {"--rate", "fast", "--payload", payload, kToken1}), "--rate: expected notifications per second"},
      {with(key, {"--rate", "-5", "--payload", payload, kToken1}), "--rate: expected notifications per second"},
      {with(key, {"--retries", "x", "--payload", payload, kToken1}), "--retries: expected a number"},
      {with(key, {"--input", dir_.File("tokens"), "--payload", payload, kToken1}),
       "--input and device tokens"},
      {with(key, {"--input", dir_.File("missing.jsonl"), "--payload", payload}),
       "cannot read --input file"},
      {with(key, {"--input", "-", "--payload", "@-"}), "cannot both come from standard input"},
      {with(key, {"--skip-done", dir_.File("missing.out"), "--payload", payload, kToken1}),
       "cannot read --skip-done file"},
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

// The tokens one per line, as a tokens file holds them.
std::string TokenLines(const std::vector<std::string>& aTokens) {
  std::string text;
  for (const std::string& t : aTokens) text += t + "\n";
  return text;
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
  WriteFile(dir.File("tokens"), TokenLines(tokens));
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
  WriteFile(dir.File("tokens"), TokenLines(tokens));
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
  WriteFile(dir.File("tokens"), TokenLines(tokens));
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

// --- campaigns: retries, --input, --resend-unanswered, --rate, interrupt and resume ---

std::vector<std::string> TokenAuth() {
  return {"--key", FixturePath("AuthKey_TEST123456.p8"), "--key-id", std::string(kKeyId),
          "--team-id", std::string(kTeamId)};
}

// apns-push against aMock with token authentication and more options.
std::vector<std::string> PushTo(const ApnsMock& aMock, const std::vector<std::string>& aMore) {
  std::vector<std::string> argv = {PushPath(), "--url",
                                   "https://127.0.0.1:" + std::to_string(aMock.port()), "--ca",
                                   FixturePath("ca.crt"), "--tls", "openssl", "--topic",
                                   "com.example.app"};
  const auto auth = TokenAuth();
  argv.insert(argv.end(), auth.begin(), auth.end());
  argv.insert(argv.end(), aMore.begin(), aMore.end());
  return argv;
}

// The requests the mock logged for each device token.
std::map<std::string, std::vector<std::string>> LoggedByToken(const ApnsMock& aMock) {
  std::map<std::string, std::vector<std::string>> logged;
  for (const std::string& line : aMock.LogLines()) logged[LoggedToken(line)].push_back(line);
  return logged;
}

std::string Unquoted(const std::string& aJSON) {
  return aJSON.size() >= 2 ? aJSON.substr(1, aJSON.size() - 2) : aJSON;
}

// 429, 500 and 503 are sent again as --retries allows, on one connection or
// several, from --tokens, arguments (one by one) or --input; each token
// gets one line with its final answer and the number of attempts, which is
// the number of requests the server saw. Other answers are never retried.
TEST(ApnsPushCampaignTest, RetriesWhatApnsAsksForAndNothingElse) {
  const std::string twice429(64, '1'), once500(64, '2'), always503(64, '3'), gone(64, '4'),
      fine(64, '5');
  struct Expect {
    std::string token;
    int status;
    int attempts;
  };
  struct Case {
    std::string name;
    std::vector<std::string> options;  // for apns-push, besides the tokens
    std::vector<Expect> expect;
    std::string input;  // "tokens", "input" or "argument" (the first token only)
  };
  const std::vector<Expect> retried = {{twice429, 200, 3}, {once500, 200, 2},
                                       {always503, 503, 4}, {gone, 410, 1}, {fine, 200, 1}};
  const std::vector<Case> cases = {
      {"tokens, default retries", {}, retried, "tokens"},
      {"tokens, two connections", {"--connections", "2"}, retried, "tokens"},
      {"input lines", {}, retried, "input"},
      {"no retries", {"--retries", "0"},
       {{twice429, 429, 1}, {once500, 500, 1}, {always503, 503, 1}, {gone, 410, 1}, {fine, 200, 1}},
       "tokens"},
      {"one retry", {"--retries", "1"},
       {{twice429, 429, 2}, {once500, 200, 2}, {always503, 503, 2}, {gone, 410, 1}, {fine, 200, 1}},
       "tokens"},
      {"one by one", {}, {{twice429, 200, 3}}, "argument"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> mockOptions = ApnsMock::BothAuthModes();
    mockOptions.insert(mockOptions.end(), {"--fail", twice429 + "=429:2", "--fail", once500 + "=500:1",
                                           "--fail", always503 + "=503", "--unregistered", gone});
    ApnsMock mock(mockOptions);
    std::string tokens, lines;
    for (const Expect& e : c.expect) {
      tokens += e.token + "\n";
      lines += "{\"token\":\"" + e.token + "\",\"payload\":{\"aps\":{\"alert\":\"line\"}}}\n";
    }
    WriteFile(dir.File("tokens"), tokens);
    WriteFile(dir.File("lines.jsonl"), lines);
    std::vector<std::string> more = c.options;
    if (c.input == "tokens") more.insert(more.end(), {"--payload", R"({"aps":{}})", "--tokens", dir.File("tokens")});
    if (c.input == "input") more.insert(more.end(), {"--input", dir.File("lines.jsonl")});
    if (c.input == "argument") more.insert(more.end(), {"--payload", R"({"aps":{}})", c.expect[0].token});
    const CommandResult r = RunCommand(PushTo(mock, more), 60s);
    SCOPED_TRACE("stderr: " + r.err);
    std::map<std::string, std::string> byToken;
    for (const std::string& line : Lines(r.out)) {
      const std::string token = Unquoted(JsonMember(line, "token"));
      EXPECT_EQ(byToken.count(token), 0u) << "two lines for " << token;
      byToken[token] = line;
    }
    const auto logged = LoggedByToken(mock);
    bool allAccepted = true;
    for (const Expect& e : c.expect) {
      ASSERT_EQ(byToken.count(e.token), 1u) << "no line for " << e.token;
      const std::string& line = byToken[e.token];
      EXPECT_EQ(JsonMember(line, "status"), std::to_string(e.status)) << line;
      EXPECT_EQ(JsonMember(line, "attempts"), std::to_string(e.attempts)) << line;
      const auto requests = logged.find(e.token);
      ASSERT_NE(requests, logged.end()) << e.token;
      EXPECT_EQ(requests->second.size(), static_cast<size_t>(e.attempts)) << line;
      allAccepted &= e.status == 200;
    }
    EXPECT_EQ(byToken.size(), c.expect.size());
    EXPECT_EQ(r.exit_code, allAccepted ? 0 : 1);
    // The summary counts the final answers by status and reason.
    if (c.expect.size() == retried.size() && c.options.empty()) {
      EXPECT_NE(r.err.find("by answer: 200 accepted: 3, 410 Unregistered: 1, 503 ServiceUnavailable: 1"),
                std::string::npos);
      EXPECT_NE(r.err.find("apns-push: 3 sent more than once"), std::string::npos);
    }
  }
}

// --input: each line its own payload and headers, the command line's for
// what a line leaves out; bad lines get a line of their own with the
// reason and where it is, and the rest go on. The payload options build the
// command line's payload, merged into --payload, escaped as JSON needs.
TEST(ApnsPushCampaignTest, InputLinesCarryTheirOwnPayloadAndHeaders) {
  ApnsMock mock(ApnsMock::BothAuthModes());
  const std::vector<std::string> tokens = MakeTokens(8, 5);
  const std::string big(4100, 'x'), voip(5000, 'v');
  const std::string lines =
      "{\"token\":\"" + tokens[0] + "\",\"payload\":{\"aps\":{\"alert\":\"first\"}}}\n" +
      "{\"token\":\"" + tokens[1] + "\"}\n" +  // the command line's payload
      "\n# a comment\n" +
      "{\"token\":\"" + tokens[2] + "\",\"topic\":\"com.example.other\",\"priority\":5," +
      "\"collapse-id\":\"c1\",\"payload\":{\"n\":1}}\n" +
      "{\"token\":\"" + tokens[3] + "\",\"payload\":{\"aps\":" + "\n" +  // cut in two
      "{not json at all\n" +
      "{\"payload\":{\"aps\":{}}}\n" +
      "{\"token\":\"" + tokens[4] + "\",\"payload\":{\"a\":\"" + big + "\"}}\n" +
      "{\"token\":\"" + tokens[5] + "\",\"push-type\":\"voip\",\"payload\":{\"a\":\"" + voip + "\"}}\n" +
      "{\"token\":\"" + tokens[6] + "\",\"priority\":11}\n" +
      "{\"token\":\"" + tokens[7] + "\",\"colour\":\"red\"}\n";
  TempDir dir;
  WriteFile(dir.File("lines.jsonl"), lines);
  std::vector<std::string> argv = PushTo(mock, {"--input", "-", "--payload", R"({"aps":{"sound":"a.caf"},"k":1})", "--alert",
                    "Say \"hi\"\n\\ now", "--title", "{\"t\":1}", "--badge", "2", "--data",
                    R"(k={"deep":[1,2]})"});
  argv.erase(argv.begin());  // RunPushWithInput names the program itself
  const CommandResult r = RunPushWithInput(argv, dir.File("lines.jsonl"));
  SCOPED_TRACE("stderr: " + r.err);
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> out = Lines(r.out);
  struct Expect {
    std::string reasonStart;  // empty: accepted
    std::string where;        // in the reason
  };
  // Sent lines first arrive as answers do; bad lines are written as read.
  std::map<std::string, std::string> byReason;
  size_t accepted = 0;
  for (const std::string& line : out) {
    if (JsonMember(line, "status") == "200") {
      ++accepted;
      continue;
    }
    byReason[Unquoted(JsonMember(line, "reason"))] = line;
  }
  EXPECT_EQ(accepted, 4u) << r.out;  // tokens 0, 1, 2 and 5
  EXPECT_EQ(out.size(), 10u) << r.out;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"MalformedLine: unexpected end of JSON", "standard input:6)"},
      {"MalformedLine: expected '\\\"' at offset 1", "standard input:7)"},
      {"MissingToken: the line has no \\\"token\\\"", "standard input:8)"},
      {"PayloadTooLarge: 4108 octets; APNs accepts at most 4096", "standard input:9)"},
      {"BadHeader: \\\"priority\\\": expected a number from 1 to 10", "standard input:11)"},
      {"MalformedLine: unknown member \\\"colour\\\"", "standard input:12)"},
  };
  for (const auto& [reason, where] : bad) {
    const auto found = std::find_if(byReason.begin(), byReason.end(), [&](const auto& e) {
      return e.first.rfind(reason, 0) == 0 && e.first.find(where) != std::string::npos;
    });
    EXPECT_NE(found, byReason.end()) << reason << " at " << where << "\n" << r.out;
    EXPECT_NE(r.err.find(where.substr(0, where.size() - 1) + ": " + reason.substr(0, reason.find(':'))),
              std::string::npos)
        << reason;
  }
  // What the server got: each line's own payload and headers, or the
  // command line's.
  const auto logged = LoggedByToken(mock);
  ASSERT_EQ(logged.size(), 4u);
  auto header = [](const std::string& aLine, const std::string& aName) {
    const std::string key = "[\"" + aName + "\",\"";
    const size_t at = aLine.find(key);
    if (at == std::string::npos) return std::string("-");
    return aLine.substr(at + key.size(), aLine.find('"', at + key.size()) - at - key.size());
  };
  EXPECT_EQ(header(logged.at(tokens[0])[0], "apns-topic"), "com.example.app");
  EXPECT_EQ(header(logged.at(tokens[2])[0], "apns-topic"), "com.example.other");
  EXPECT_EQ(header(logged.at(tokens[2])[0], "apns-priority"), "5");
  EXPECT_EQ(header(logged.at(tokens[2])[0], "apns-collapse-id"), "c1");
  EXPECT_EQ(header(logged.at(tokens[1])[0], "apns-priority"), "-");
  EXPECT_EQ(header(logged.at(tokens[5])[0], "apns-push-type"), "voip");
  EXPECT_EQ(JsonMember(logged.at(tokens[0])[0], "body_length"),
            std::to_string(std::string(R"({"aps":{"alert":"first"}})").size()));
  EXPECT_EQ(JsonMember(logged.at(tokens[5])[0], "body_length"), std::to_string(voip.size() + 8));
  // The command line's payload, built from the options: the alert text and
  // a title that looks like JSON stay text, escaped.
  const std::string built =
      R"({"aps":{"sound":"a.caf","alert":{"title":"{\"t\":1}","body":"Say \"hi\"\n\\ now"},"badge":2},"k":{"deep":[1,2]}})";
  EXPECT_EQ(JsonMember(logged.at(tokens[1])[0], "body_length"), std::to_string(built.size()));
}

// With --resend-unanswered, notifications whose connection closed before
// their answer are sent again: every token is accepted exactly once by the
// server, and none that got an answer is sent again.
TEST(ApnsPushCampaignTest, ResendUnansweredSendsExactlyTheCutOffOnesAgain) {
  constexpr size_t kTokens = 20000;
  const std::vector<std::string> tokens = MakeTokens(kTokens, 29);
  TempDir dir;
  WriteFile(dir.File("tokens"), TokenLines(tokens));
  std::vector<std::string> options = ApnsMock::BothAuthModes();
  options.insert(options.end(), {"--close-after", "3000"});
  ApnsMock mock(options);
  const CommandResult r = RunCommand(
      PushTo(mock, {"--payload", R"({"aps":{}})", "--tokens", dir.File("tokens"), "--connections",
                    "2", "--resend-unanswered", "--retries", "10"}),
      60s);
  SCOPED_TRACE("stderr: " + r.err);
  EXPECT_EQ(r.exit_code, 0);
  const BatchRecord record = Record(r, mock);
  EXPECT_GT(record.connections.size(), 3u);  // the server really closed connections
  const auto logged = LoggedByToken(mock);
  size_t resent = 0;
  for (const std::string& token : tokens) {
    const auto line = record.lines.find(token);
    ASSERT_NE(line, record.lines.end()) << "no line for " << token;
    ASSERT_EQ(line->second.size(), 1u);
    EXPECT_EQ(JsonMember(line->second[0], "status"), "200") << line->second[0];
    // Answered once by the server: what was answered was not sent again.
    const auto requests = logged.find(token);
    ASSERT_NE(requests, logged.end());
    size_t answered = 0;
    for (const std::string& l : requests->second) answered += JsonMember(l, "status") != "0";
    EXPECT_EQ(answered, 1u) << token;
    const int attempts = std::stoi(JsonMember(line->second[0], "attempts"));
    EXPECT_GE(static_cast<size_t>(attempts), requests->second.size());
    resent += attempts > 1;
  }
  EXPECT_GT(resent, 0u);  // some were cut off and sent again
}

// --rate: the server sees at most about N requests in any one second,
// evenly spread, so 10000 at 2000/s take about 5 s.
TEST(ApnsPushCampaignTest, RateCapsRequestsPerSecondOverAllConnections) {
  constexpr size_t kTokens = 10000;
  constexpr int kRate = 2000;
  const std::vector<std::string> tokens = MakeTokens(kTokens, 31);
  TempDir dir;
  WriteFile(dir.File("tokens"), TokenLines(tokens));
  ApnsMock mock(ApnsMock::BothAuthModes());
  const CommandResult r = RunCommand(
      PushTo(mock, {"--payload", R"({"aps":{}})", "--tokens", dir.File("tokens"), "--connections",
                    "3", "--rate", std::to_string(kRate)}),
      60s);
  SCOPED_TRACE("stderr: " + r.err);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<int64_t> at;
  for (const std::string& line : mock.LogLines()) at.push_back(std::stoll(JsonMember(line, "at_ms")));
  ASSERT_EQ(at.size(), kTokens);
  std::sort(at.begin(), at.end());
  // Any window of one second: at most N sent; some more may arrive in one
  // when a busy machine (a sanitizer build, parallel tests) holds the
  // server up for a moment and delivers late requests together.
  size_t most = 0;
  for (size_t first = 0, last = 0; first < at.size(); ++first) {
    while (last < at.size() && at[last] < at[first] + 1000) ++last;
    most = std::max(most, last - first);
  }
  EXPECT_LE(most, static_cast<size_t>(kRate * 1.25)) << "requests in the busiest second";
  // Not in bursts: no 100 ms holds much more than a tenth of N (half of N
  // at most, for a thread that a busy machine held up for a while; a run
  // sent in bursts of a second's worth fails).
  size_t mostIn100 = 0;
  for (size_t first = 0, last = 0; first < at.size(); ++first) {
    while (last < at.size() && at[last] < at[first] + 100) ++last;
    mostIn100 = std::max(mostIn100, last - first);
  }
  EXPECT_LE(mostIn100, static_cast<size_t>(kRate / 2));
  // The whole takes about kTokens / kRate seconds: never much less.
  EXPECT_GE(at.back() - at.front(), 1000 * static_cast<int64_t>(kTokens) / kRate - 1000);
  std::cout << kTokens << " at --rate " << kRate << ": " << at.back() - at.front()
            << " ms from first to last, at most " << most << " in a second, " << mostIn100
            << " in 100 ms\n";
}

// SIGINT in the middle of a batch: the run stops reading, the answers in
// flight arrive, every line read gets its line, the exit status says
// interrupted. A second run over the same input with --skip-done on the
// first one's output sends the rest: every token reaches the server
// exactly once over both runs.
TEST(ApnsPushCampaignTest, InterruptedRunResumesWithSkipDone) {
  constexpr size_t kTokens = 20000;
  const std::vector<std::string> tokens = MakeTokens(kTokens, 37);
  TempDir dir;
  std::string text;
  for (const std::string& t : tokens) text += "{\"token\":\"" + t + "\"}\n";
  WriteFile(dir.File("lines.jsonl"), text);
  // The second run signs a provider token of its own: the server takes it.
  std::vector<std::string> mockOptions = ApnsMock::BothAuthModes();
  mockOptions.insert(mockOptions.end(), {"--token-update-interval", "0"});
  ApnsMock mock(mockOptions);
  const auto args = [&](const std::vector<std::string>& aMore) {
    std::vector<std::string> more = {"--payload", R"({"aps":{}})", "--input", dir.File("lines.jsonl"),
                                     "--connections", "2", "--rate", "4000",
                                     "--summary-json", dir.File("summary.json")};
    more.insert(more.end(), aMore.begin(), aMore.end());
    return PushTo(mock, more);
  };
  size_t firstLines = 0;
  {
    ChildProcess first(args({}), dir.File("first.out"), dir.File("first.err"));
    // Half-way by the server's count, at most 60 s.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (mock.LogLines().size() < kTokens / 2 && std::chrono::steady_clock::now() < until &&
           first.Running())
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(first.Running()) << ReadFile(dir.File("first.err"));
    kill(first.pid(), SIGINT);
    const std::optional<int> status = first.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 130) << ReadFile(dir.File("first.err"));
    const std::string err = ReadFile(dir.File("first.err"));
    EXPECT_NE(err.find("interrupted by signal 2"), std::string::npos) << err;
    EXPECT_NE(ReadFile(dir.File("summary.json")).find("\"interrupted\":true"), std::string::npos);
    // Every line read has a line: as many lines as tokens the run took up,
    // and none of them unanswered.
    const std::vector<std::string> out = Lines(ReadFile(dir.File("first.out")));
    firstLines = out.size();
    EXPECT_GE(firstLines, kTokens / 2);
    EXPECT_LT(firstLines, kTokens);
    for (const std::string& line : out) {
      const std::string status = JsonMember(line, "status");
      EXPECT_TRUE(status == "200" || line.find("Interrupted; not sent.") != std::string::npos) << line;
      if (status != "200") {
        EXPECT_EQ(JsonMember(line, "attempts"), "") << line;  // never sent
      }
    }
  }
  const CommandResult second = RunCommand(args({"--skip-done", dir.File("first.out")}), 60s);
  SCOPED_TRACE("second run: " + second.err);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.err.find(" skipped (done in an earlier run)"), std::string::npos);
  const auto logged = LoggedByToken(mock);
  size_t once = 0;
  for (const std::string& token : tokens) {
    const auto requests = logged.find(token);
    ASSERT_NE(requests, logged.end()) << "never sent: " << token;
    EXPECT_EQ(requests->second.size(), 1u) << token;
    once += requests->second.size() == 1 && JsonMember(requests->second[0], "status") == "200";
  }
  EXPECT_EQ(once, kTokens);
  EXPECT_EQ(logged.size(), kTokens);
  // Both runs' accepted lines together: every token once.
  size_t accepted = 0;
  for (const std::string& out : {ReadFile(dir.File("first.out")), second.out})
    for (const std::string& line : Lines(out)) accepted += JsonMember(line, "status") == "200";
  EXPECT_EQ(accepted, kTokens);
}

// On a terminal a progress line (done/total, failures, rate, time left) is
// redrawn, at most a few times a second; the summary follows it.
TEST(ApnsPushCampaignTest, ProgressLineOnATerminal) {
  if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  constexpr size_t kTokens = 3000;
  const std::vector<std::string> tokens = MakeTokens(kTokens, 41);
  TempDir dir;
  WriteFile(dir.File("tokens"), TokenLines(tokens));
  ApnsMock mock(ApnsMock::BothAuthModes());
  std::string command;
  for (const std::string& arg : PushTo(mock, {"--payload", R"({"aps":{}})", "--tokens", dir.File("tokens"),
                                               "--rate", "2000"}))
    command += "'" + arg + "' ";
  command += "2>&1 >'" + dir.File("out") + "'";  // stderr stays on the terminal
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = RunCommand({"script", "-qec", command, "/dev/null"}, 60s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Lines(ReadFile(dir.File("out"))).size(), kTokens);
  size_t redraws = 0;
  for (size_t at = 0; (at = r.out.find("\rdone ", at)) != std::string::npos; ++at) ++redraws;
  EXPECT_GE(redraws, 2u) << r.out;
  EXPECT_LE(static_cast<double>(redraws), seconds * 4 + 2) << r.out;
  EXPECT_NE(r.out.find("\rdone 3000/3000, accepted 3000, failed 0, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" s left"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("apns-push: 3000 device tokens: 3000 accepted"), std::string::npos) << r.out;
}

// Device tokens from a pipe that stays open: SIGTERM ends the wait for more
// input, every token read gets its line and the exit status says SIGTERM.
TEST(ApnsPushCampaignTest, SigtermWhileWaitingForInputEndsInOrder) {
  constexpr size_t kTokens = 50;
  const std::vector<std::string> tokens = MakeTokens(kTokens, 43);
  TempDir dir;
  ApnsMock mock(ApnsMock::BothAuthModes());
  ChildProcess push(PushTo(mock, {"--payload", R"({"aps":{}})", "--connections", "2"}),
                    dir.File("out"), dir.File("err"), true);
  push.WriteInput(TokenLines(tokens));  // and no end of input
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (mock.LogLines().size() < kTokens && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(mock.LogLines().size(), kTokens) << ReadFile(dir.File("err"));
  ASSERT_TRUE(push.Running());
  kill(push.pid(), SIGTERM);
  const std::optional<int> status = push.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "still waiting for input";
  const std::string err = ReadFile(dir.File("err"));
  EXPECT_EQ(*status, 143) << err;
  EXPECT_NE(err.find("interrupted by signal 15"), std::string::npos) << err;
  const std::vector<std::string> lines = Lines(ReadFile(dir.File("out")));
  EXPECT_EQ(lines.size(), kTokens);
  for (const std::string& line : lines) EXPECT_EQ(JsonMember(line, "status"), "200") << line;
}

}  // namespace
