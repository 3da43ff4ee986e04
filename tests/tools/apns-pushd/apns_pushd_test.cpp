// apns-pushd run as a child process against apns-mock: batches through the
// API with and without ?wait=1, each ending with exactly one outcome; the
// connection cut by GOAWAY or a close; answers that are retried; a 410 that
// reaches the webhook; refused and malformed calls that leave the service
// healthy; backpressure; and the graceful stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/apns_mock_harness.h"
#include "tests/support/wait.h"

namespace {

using namespace apns_test;

const std::string kApiToken = "test-api-token-0123456789";

std::string Device(int i) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", i);
  return text;
}

// {"notifications":[...]} with device tokens aFirst .. aFirst + aCount - 1.
std::string Batch(int aFirst, int aCount, const std::string& aExtra = "") {
  std::string body = "{\"notifications\":[";
  for (int i = 0; i < aCount; ++i) {
    if (i) body += ',';
    body += "{\"device_token\":\"" + Device(aFirst + i) + "\",\"payload\":{\"aps\":{\"alert\":\"n" +
            std::to_string(i) + "\"}}" + aExtra + "}";
  }
  return body + "]}";
}

std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The notification ids (32 hexadecimal digits in quotes) of an answer, in order.
std::vector<std::string> Ids(const std::string& aText) {
  std::vector<std::string> ids;
  static const std::regex id("\"([0-9a-f]{32})\"");
  for (auto it = std::sregex_iterator(aText.begin(), aText.end(), id); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

size_t Count(const std::string& aText, const std::string& aPart) {
  size_t n = 0;
  for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1)) ++n;
  return n;
}

std::string Unquote(const std::string& aJson) {
  return aJson.size() >= 2 && aJson.front() == '"' ? aJson.substr(1, aJson.size() - 2) : aJson;
}

// apns-pushd with one token-mode app "demo" on aMock, started on a free port.
class Pushd {
 public:
  Pushd(const ApnsMock& aMock, const std::string& aTop = "", const std::string& aApp = "") {
    const std::string config =
        "listen = \"127.0.0.1:0\"\napi_tokens = [\"" + kApiToken + "\"]\noutcome_file = \"" + Outcomes() +
        "\"\n" + aTop + "\n[[app]]\nname = \"demo\"\nserver = \"https://127.0.0.1:" + std::to_string(aMock.port()) +
        "\"\ntopic = \"com.example.app\"\nkey = \"" + FixturePath("AuthKey_TEST123456.p8") +
        "\"\nkey_id = \"" + std::string(kKeyId) + "\"\nteam_id = \"" + std::string(kTeamId) + "\"\nca_file = \"" +
        FixturePath("ca.crt") + "\"\n" + aApp;
    WriteFile(dir_.File("pushd.toml"), config);
    process_.emplace(std::vector<std::string>{APNS_PUSHD_PATH, "--config", dir_.File("pushd.toml")},
                     dir_.File("stdout"), dir_.File("stderr"));
    const bool up = WaitUntil([&] {
      return ReadFile(dir_.File("stdout")).find('\n') != std::string::npos || !process_->Running();
    });
    const std::string out = ReadFile(dir_.File("stdout"));
    if (!up || out.find("listening on ") != 0) throw std::runtime_error("apns-pushd did not start: " + Stderr());
    port_ = std::stoi(out.substr(out.rfind(':') + 1));
  }

  int port() const { return port_; }
  std::string Outcomes() const { return dir_.File("outcomes.jsonl"); }
  std::vector<std::string> OutcomeLines() const { return Lines(ReadFile(Outcomes())); }
  std::string Stderr() const { return ReadFile(dir_.File("stderr")); }
  ChildProcess& process() { return *process_; }

  httplib::Client Client(bool aAuth = true) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    if (aAuth) c.set_bearer_token_auth(kApiToken);
    return c;
  }
  httplib::Result Post(const std::string& aBody, bool aWait = false, const std::string& aApp = "demo") const {
    return Client().Post("/v1/apps/" + aApp + "/notifications" + (aWait ? "?wait=1" : ""), aBody,
                         "application/json");
  }
  // Whether every id has exactly one outcome line and there are no others.
  ::testing::AssertionResult EachOnce(const std::vector<std::string>& aIds) const {
    std::map<std::string, int> seen;
    for (const std::string& line : OutcomeLines()) ++seen[Unquote(JsonMember(line, "id"))];
    if (seen.size() != aIds.size())
      return ::testing::AssertionFailure() << seen.size() << " ids in the outcome file, " << aIds.size() << " sent";
    for (const std::string& id : aIds)
      if (seen[id] != 1) return ::testing::AssertionFailure() << id << " has " << seen[id] << " outcomes";
    return ::testing::AssertionSuccess();
  }

 private:
  TempDir dir_{"apns-pushd-test"};
  std::optional<ChildProcess> process_;
  int port_ = 0;
};

std::vector<std::string> MockOptions(std::vector<std::string> aMore = {}) {
  std::vector<std::string> o = ApnsMock::BothAuthModes();
  o.push_back("--token-update-interval");
  o.push_back("0");
  o.insert(o.end(), aMore.begin(), aMore.end());
  return o;
}

TEST(ApnsPushd, BatchOf10000EndsWithEachOutcomeOnceWithAndWithoutWait) {
  ApnsMock mock(MockOptions());
  Pushd pushd(mock);
  // ?wait=1: the answer holds APNs' answer for each.
  auto waited = pushd.Post(Batch(1, 10000), true);
  ASSERT_TRUE(waited);
  ASSERT_EQ(waited->status, 200) << waited->body;
  const std::vector<std::string> first = Ids(waited->body);
  EXPECT_EQ(first.size(), 10000u);
  EXPECT_EQ(Count(waited->body, "\"status\":200"), 10000u);
  // Without: 202 with the ids, outcomes follow.
  auto queued = pushd.Post(Batch(20001, 10000));
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 202) << queued->body;
  const std::vector<std::string> second = Ids(queued->body);
  ASSERT_EQ(second.size(), 10000u);
  ASSERT_TRUE(WaitUntil([&] { return pushd.OutcomeLines().size() >= 20000; }, 60s));
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_TRUE(pushd.EachOnce(all));
  EXPECT_EQ(Count(ReadFile(pushd.Outcomes()), "\"status\":200"), 20000u);
  // The server saw each notification once, with the service's apns-id.
  EXPECT_EQ(mock.LogLines().size(), 20000u);
  // The state of one of them.
  auto state = pushd.Client().Get("/v1/notifications/" + second[1234]);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_NE(state->body.find("\"state\":\"done\""), std::string::npos) << state->body;
  EXPECT_NE(state->body.find("\"device_token\":\"" + Device(20001 + 1234) + "\""), std::string::npos);
  // One provider token for the whole run.
  auto metrics = pushd.Client().Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("apns_pushd_token_signatures_total{app=\"demo\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("apns_pushd_notifications_total{app=\"demo\",status=\"200\"} 20000\n"),
            std::string::npos);
  EXPECT_EQ(pushd.process().Stop(10s), 0);
}

// Notifications to one device in flight together, with and without an
// apns-id of the caller's: each answer is matched to its own notification.
TEST(ApnsPushd, SameDeviceManyTimesInOneBatch) {
  ApnsMock mock(MockOptions({"--unregistered", Device(9)}));
  Pushd pushd(mock);
  std::string body = "[";
  for (int i = 0; i < 60; ++i) {
    char apnsId[40];
    std::snprintf(apnsId, sizeof apnsId, "00000000-0000-4000-8000-%012d", i);
    const int device = i % 3 == 0 ? 9 : 1;  // device 1 forty times, device 9 twenty times
    body += std::string(i ? "," : "") + "{\"device_token\":\"" + Device(device) + "\",\"payload\":{}" +
            (i % 2 ? ",\"apns_id\":\"" + std::string(apnsId) + "\"" : "") + "}";
  }
  body += "]";
  auto answer = pushd.Post(body, true);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  const std::vector<std::string> ids = Ids(answer->body);
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_TRUE(pushd.EachOnce(ids));
  EXPECT_EQ(Count(answer->body, "\"device_token\":\"" + Device(9) + "\",\"status\":410"), 20u);
  EXPECT_EQ(Count(answer->body, "\"device_token\":\"" + Device(1) + "\",\"status\":200"), 40u);
  // The results come in the order sent; a caller's apns-id is answered back.
  for (int i = 1; i < 60; i += 2) {
    char apnsId[40];
    std::snprintf(apnsId, sizeof apnsId, "00000000-0000-4000-8000-%012d", i);
    const size_t at = answer->body.find(ids[static_cast<size_t>(i)]);
    const size_t end = answer->body.find('}', at);
    EXPECT_NE(answer->body.substr(at, end - at).find(apnsId), std::string::npos) << i;
  }
  EXPECT_EQ(mock.LogLines().size(), 60u);
}

// The other ways to reach APNs: a client certificate (PKCS#12 with its
// password from a file) instead of a provider token, and a SOCKS5 proxy
// with a user name and password, which stays out of the log.
TEST(ApnsPushd, CertificateAndProxy) {
  if (!HaveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  TempDir dir;
  WriteFile(dir.File("password"), "secret\n");
  const uint16_t proxyPort = FreePort();
  ChildProcess proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u", "alice",
                      "-P", "proxy-s3cret"},
                     dir.File("proxy.out"), dir.File("proxy.err"));
  ASSERT_TRUE(WaitUntil([&] { return PortOpen(proxyPort); }));
  struct Case {
    const char* name;
    std::string app;  // replaces the token credentials
    std::string auth;  // as the mock logs it
  };
  const std::string token = "key = \"" + FixturePath("AuthKey_TEST123456.p8") + "\"\nkey_id = \"" +
                            std::string(kKeyId) + "\"\nteam_id = \"" + std::string(kTeamId) + "\"\n";
  const Case cases[] = {
      {"certificate", "certificate = \"" + FixturePath("client.p12") + "\"\npassword_file = \"" +
                          dir.File("password") + "\"\n", "\"certificate\""},
      {"token through SOCKS5", token + "proxy = \"socks5://alice:proxy-s3cret@127.0.0.1:" + std::to_string(proxyPort) +
                                   "\"\n", "\"token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApnsMock mock(MockOptions());
    TempDir configDir;
    const std::string config = "listen = \"127.0.0.1:0\"\napi_tokens = [\"" + kApiToken +
                               "\"]\n[[app]]\nname = \"demo\"\nserver = \"https://127.0.0.1:" +
                               std::to_string(mock.port()) + "\"\ntopic = \"com.example.app\"\nca_file = \"" +
                               FixturePath("ca.crt") + "\"\n" + c.app;
    WriteFile(configDir.File("pushd.toml"), config);
    ChildProcess pushd({APNS_PUSHD_PATH, "--config", configDir.File("pushd.toml")}, configDir.File("out"),
                       configDir.File("err"));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(configDir.File("out")).find('\n') != std::string::npos; }))
        << ReadFile(configDir.File("err"));
    const std::string out = ReadFile(configDir.File("out"));
    httplib::Client client("127.0.0.1", std::stoi(out.substr(out.rfind(':') + 1)));
    client.set_bearer_token_auth(kApiToken);
    client.set_read_timeout(std::chrono::seconds(30));
    auto r = client.Post("/v1/apps/demo/notifications?wait=1", Batch(1, 3), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(Count(r->body, "\"status\":200"), 3u) << r->body;
    const auto lines = mock.LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(JsonMember(lines[0], "auth"), c.auth);
    // The proxy reports each connection it made.
    const std::string proxyLog = ReadFile(dir.File("proxy.out")) + ReadFile(dir.File("proxy.err"));
    const bool proxied = proxyLog.find("connected to 127.0.0.1:" + std::to_string(mock.port())) != std::string::npos;
    EXPECT_EQ(proxied, c.app.find("proxy") != std::string::npos) << proxyLog;
    EXPECT_EQ(pushd.Stop(10s), 0);
    EXPECT_EQ(ReadFile(configDir.File("err")).find("s3cret"), std::string::npos);
  }
}

// The server ends connections midway: by GOAWAY after some answers, or by
// closing without a word. Every notification still ends with exactly one
// outcome, accepted; those cut off were sent again (at least once).
TEST(ApnsPushd, ConnectionsEndedByTheServerLoseNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  for (const Case& c : {Case{"goaway", {"--goaway-after", "300"}}, Case{"close", {"--close-after", "250"}}}) {
    SCOPED_TRACE(c.name);
    ApnsMock mock(MockOptions(c.options));
    Pushd pushd(mock, "", "connections = 2\n");
    auto answer = pushd.Post(Batch(1, 3000), true);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const std::vector<std::string> ids = Ids(answer->body);
    ASSERT_EQ(ids.size(), 3000u);
    EXPECT_EQ(Count(answer->body, "\"status\":200"), 3000u) << answer->body.substr(0, 2000);
    ASSERT_TRUE(WaitUntil([&] { return pushd.OutcomeLines().size() >= 3000; }, 30s));
    EXPECT_TRUE(pushd.EachOnce(ids));
    EXPECT_GE(mock.LogLines().size(), 3000u);
  }
}

// 429, 500 and 503 are sent again after a back-off (half to the whole of
// 500 ms, doubled per attempt) until they pass or max_attempts is used up;
// the outcome carries the last answer and the attempts made.
TEST(ApnsPushd, RetriesOf429500And503) {
  struct Case {
    const char* name;
    std::string fail;  // the mock's --fail for device 1
    int status;        // the final answer
    std::string reason;
    int attempts;
  };
  const Case cases[] = {
      {"429 twice", Device(1) + "=429:2", 200, "", 3},
      {"500 once", Device(1) + "=500:1", 200, "", 2},
      {"503 always", Device(1) + "=503", 503, "ServiceUnavailable", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApnsMock mock(MockOptions({"--fail", c.fail}));
    Pushd pushd(mock, "", "max_attempts = 3\n");
    auto answer = pushd.Post(Batch(1, 3), true);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const std::string first = answer->body.substr(0, answer->body.find("},{"));
    EXPECT_NE(first.find("\"status\":" + std::to_string(c.status) + ",\"reason\":\"" + c.reason + "\""),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("\"attempts\":" + std::to_string(c.attempts)), std::string::npos) << first;
    // The others were not held up and passed at once.
    EXPECT_EQ(Count(answer->body, "\"attempts\":1,"), 2u) << answer->body;
    EXPECT_TRUE(pushd.EachOnce(Ids(answer->body)));
    // The server saw device 1 that often, at least half a back-off apart.
    std::vector<long> at;
    for (const std::string& line : mock.LogLines())
      if (line.find("/3/device/" + Device(1)) != std::string::npos) at.push_back(std::stol(JsonMember(line, "at_ms")));
    ASSERT_EQ(at.size(), static_cast<size_t>(c.attempts));
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 250 * (1L << (i - 1))) << i;
  }
}

// APNs answers 429 TooManyProviderTokenUpdates to a token that would replace
// the key's current one too soon: the service retries with back-off up to
// max_attempts, then reports the answer with the attempts made.
TEST(ApnsPushd, RetryableAnswersAreRetriedThenReported) {
  // Token updates at most every 20 minutes (the default); every stream at once.
  std::vector<std::string> options = ApnsMock::BothAuthModes();
  options.push_back("--no-auth-stream-limit");
  ApnsMock mock(options);
  // Another provider's token becomes the key's current one first.
  const std::string other = MakeProviderToken({.iat_offset_seconds = -30});
  CommandResult seed = RunCommand({"curl", "--http2", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                   FixturePath("ca.crt"), "-H", "authorization: bearer " + other, "-H",
                                   "apns-topic: com.example.app", "-d", "{\"aps\":{}}", mock.DeviceUrl(Device(1))});
  ASSERT_EQ(seed.out, "200") << seed.err;
  Pushd pushd(mock, "", "max_attempts = 3\nreconnect_backoff_first_ms = 50\nreconnect_backoff_max_ms = 200\n");
  auto answer = pushd.Post(Batch(1, 5), true);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(Count(answer->body, "\"status\":429"), 5u) << answer->body;
  EXPECT_EQ(Count(answer->body, "\"reason\":\"TooManyProviderTokenUpdates\""), 5u);
  EXPECT_EQ(Count(answer->body, "\"attempts\":3"), 5u) << answer->body;
  EXPECT_TRUE(pushd.EachOnce(Ids(answer->body)));
  auto metrics = pushd.Client().Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("apns_pushd_retries_total{app=\"demo\"} 10\n"), std::string::npos);
}

// The webhook gets the outcomes in batches; it fails at first and the
// batch is sent again; the 410 of an unregistered device reaches it.
TEST(ApnsPushd, UnregisteredDeviceReachesTheWebhook) {
  httplib::Server hook;
  std::mutex lock;
  std::string received;
  std::atomic<int> posts{0};
  hook.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    if (posts++ == 0) {
      res.status = 500;  // the first try fails
      return;
    }
    std::lock_guard guard(lock);
    received += req.body + "\n";
  });
  const int hookPort = hook.bind_to_any_port("127.0.0.1");
  std::thread hookThread([&] { hook.listen_after_bind(); });
  {
    ApnsMock mock(MockOptions({"--unregistered", Device(7) + ":1700000000000"}));
    Pushd pushd(mock, "webhook = \"http://127.0.0.1:" + std::to_string(hookPort) + "/hook\"\nwebhook_batch = 4\n");
    auto answer = pushd.Post(Batch(1, 10));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 202);
    const std::vector<std::string> ids = Ids(answer->body);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard guard(lock);
      return Count(received, "\"device_token\"") >= 10;
    }, 30s));
    std::lock_guard guard(lock);
    EXPECT_EQ(Count(received, "\"device_token\""), 10u);
    EXPECT_NE(received.find("\"device_token\":\"" + Device(7) + "\",\"status\":410,\"reason\":\"Unregistered\""),
              std::string::npos)
        << received;
    EXPECT_GE(posts.load(), 4);  // the failed one and three batches of at most four
    for (const std::string& id : ids) EXPECT_EQ(Count(received, id), 1u) << id;
    EXPECT_EQ(pushd.process().Stop(10s), 0);
  }
  hook.stop();
  hookThread.join();
}

// Calls the API refuses, each with a clear error, before anything is
// queued; afterwards the service still works, and neither the log nor
// /metrics shows the API token or a refused body.
TEST(ApnsPushd, BadCallsGetClearErrorsAndLeaveItHealthy) {
  ApnsMock mock(MockOptions());
  Pushd pushd(mock, "body_limit = 65536\n");
  const std::string good = "{\"device_token\":\"" + Device(1) + "\",\"payload\":{\"aps\":{}}}";
  const std::string secretBody = "{\"device_token\":\"" + Device(2) + "\",\"payload\":{\"marker\":\"SECRET-BODY\"}}";
  struct Case {
    const char* name;
    std::string auth;  // the Authorization header, "" for none
    std::string app, body, contentType;
    int status;
    std::string error;
  };
  const std::string bearer = "Bearer " + kApiToken;
  const Case cases[] = {
      {"no API token", "", "demo", secretBody, "application/json", 401, "missing API token"},
      {"wrong API token", "Bearer wrong-token-0123456789", "demo", secretBody, "application/json", 401,
       "wrong API token"},
      {"other scheme", "Basic " + kApiToken, "demo", secretBody, "application/json", 401, "wrong API token"},
      {"malformed JSON", bearer, "demo", "{\"device_token\":", "application/json", 400, "malformed JSON"},
      {"not an object", bearer, "demo", "42", "application/json", 400, "expected a notification object"},
      {"unknown app", bearer, "nope", good, "application/json", 400, "unknown app \\\"nope\\\""},
      {"bad device token", bearer, "demo", "[" + good + ",{\"device_token\":\"xyz\",\"payload\":{}}]",
       "application/json", 400, "device_token: expected 64 to 200 hexadecimal digits"},
      {"payload not an object", bearer, "demo", "{\"device_token\":\"" + Device(1) + "\",\"payload\":\"hi\"}",
       "application/json", 400, "payload: must be a JSON object"},
      {"payload too large", bearer, "demo",
       "{\"device_token\":\"" + Device(1) + "\",\"payload\":{\"a\":\"" + std::string(5000, 'x') + "\"}}",
       "application/json", 400, "APNs takes at most 4096"},
      {"voip payload too large", bearer, "demo",
       "{\"device_token\":\"" + Device(1) + "\",\"push_type\":\"voip\",\"payload\":{\"a\":\"" +
           std::string(5200, 'x') + "\"}}",
       "application/json", 400, "APNs takes at most 5120 for voip"},
      {"unknown field", bearer, "demo", "{\"device_token\":\"" + Device(1) + "\",\"payload\":{},\"prio\":5}",
       "application/json", 400, "unknown field \\\"prio\\\""},
      {"header injection", bearer, "demo",
       "{\"device_token\":\"" + Device(1) + "\",\"payload\":{},\"topic\":\"a\\r\\nx: y\"}", "application/json", 400,
       "topic: printable ASCII only"},
      {"bad apns_id", bearer, "demo", "{\"device_token\":\"" + Device(1) + "\",\"payload\":{},\"apns_id\":\"12\"}",
       "application/json", 400, "apns_id: expected a UUID"},
      {"empty batch", bearer, "demo", "[]", "application/json", 400, "no notifications"},
      {"body over the limit", bearer, "demo", "[" + std::string(70000, ' ') + "]", "application/json", 413,
       "larger than the configured limit"},
      {"form-encoded", bearer, "demo", "[" + std::string(9000, ' ') + good + "]", "application/x-www-form-urlencoded",
       413, "send the body as Content-Type: application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", pushd.port());
    httplib::Headers headers;
    if (!c.auth.empty()) headers.emplace("Authorization", c.auth);
    auto r = client.Post("/v1/apps/" + c.app + "/notifications", headers, c.body, c.contentType.c_str());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(c.error), std::string::npos) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  }
  // Nothing of those was queued or sent.
  EXPECT_EQ(mock.LogLines().size(), 0u);
  EXPECT_TRUE(pushd.OutcomeLines().empty());
  // The other calls need the token too; /healthz does not.
  EXPECT_EQ(pushd.Client(false).Get("/metrics")->status, 401);
  EXPECT_EQ(pushd.Client(false).Get("/v1/notifications/00")->status, 401);
  EXPECT_EQ(pushd.Client(false).Get("/healthz")->status, 200);
  EXPECT_EQ(pushd.Client().Get("/v1/notifications/0123")->status, 404);
  // Still healthy and working.
  auto r = pushd.Post(good, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Count(r->body, "\"status\":200"), 1u) << r->body;
  auto metrics = pushd.Client().Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("apns_pushd_api_requests_total{code=\"401\"}"), std::string::npos);
  EXPECT_EQ(pushd.process().Stop(10s), 0);
  const std::string log = pushd.Stderr();
  EXPECT_NE(log.find("401 POST /v1/apps/demo/notifications"), std::string::npos) << log;
  for (const std::string& secret : {kApiToken, std::string("SECRET-BODY"), std::string("wrong-token")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(metrics->body.find(secret), std::string::npos) << secret;
  }
}

// Credentials that cannot work stop the start with one line naming them
// (exit status 2), before the API listens.
TEST(ApnsPushd, UnusableCredentialsStopTheStart) {
  TempDir dir;
  WriteFile(dir.File("bad.p8"), "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  WriteFile(dir.File("wrong"), "not-the-password\n");
  struct Case {
    const char* name;
    std::string app;
    std::string message;
  };
  const Case cases[] = {
      {"key that signs nothing",
       "key = \"" + dir.File("bad.p8") + "\"\nkey_id = \"K\"\nteam_id = \"T\"\n",
       "app \"demo\".key: " + dir.File("bad.p8") + " does not sign ES256 tokens"},
      {"wrong certificate password",
       "certificate = \"" + FixturePath("client.p12") + "\"\npassword_file = \"" + dir.File("wrong") + "\"\n",
       "app \"demo\".certificate: wrong password for"},
      {"not a certificate", "certificate = \"" + dir.File("wrong") + "\"\n", "is not a PKCS#12 (.p12) file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File("pushd.toml"), "listen = \"127.0.0.1:0\"\napi_tokens = [\"" + kApiToken +
                                          "\"]\n[[app]]\nname = \"demo\"\n" + c.app);
    CommandResult r = RunCommand({APNS_PUSHD_PATH, "--config", dir.File("pushd.toml")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
  }
}

// A refused call's body is never taken for the next request on its
// connection, whatever it holds; the connection ends after the 401 (at the
// latest when its keep-alive time is up).
TEST(ApnsPushd, RefusedCallsBodyIsNeverARequest) {
  ApnsMock mock(MockOptions());
  Pushd pushd(mock, "read_timeout_ms = 1000\n");
  const int fd = ConnectTcp("127.0.0.1", static_cast<uint16_t>(pushd.port()));
  ASSERT_GE(fd, 0);
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string request = "POST /v1/apps/demo/notifications HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  ASSERT_TRUE(WaitUntil([&] {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.append(buffer, static_cast<size_t>(n));
    return n <= 0;  // closed
  }));
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;
}

// A client that sends half a request and then nothing is dropped after the
// read time-out; others are served meanwhile.
TEST(ApnsPushd, SlowClientIsDroppedAndOthersServed) {
  ApnsMock mock(MockOptions());
  Pushd pushd(mock, "read_timeout_ms = 500\n");
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    const int fd = ConnectTcp("127.0.0.1", static_cast<uint16_t>(pushd.port()));
    ASSERT_GE(fd, 0);
    const std::string part = "POST /v1/apps/demo/notifications HTTP/1.1\r\nHost: x\r\nAuthorization: Bea";
    send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  EXPECT_EQ(pushd.Client().Get("/healthz")->status, 200);
  for (int fd : slow) {
    char buffer[256];
    EXPECT_TRUE(WaitUntil([&] { return recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0; }, 20s));
    close(fd);
  }
  auto r = pushd.Post("{\"device_token\":\"" + Device(1) + "\",\"payload\":{}}", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A full queue answers 429 with Retry-After and takes nothing of the batch.
TEST(ApnsPushd, FullQueueAnswers429) {
  ApnsMock mock(MockOptions({"--delay", "3000"}));
  Pushd pushd(mock, "queue_max = 100\n");
  auto first = pushd.Post(Batch(1, 100));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 202);
  auto second = pushd.Post(Batch(101, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429) << second->body;
  EXPECT_EQ(second->get_header_value("Retry-After"), "1");
  EXPECT_NE(second->body.find("the queue is full"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return pushd.OutcomeLines().size() >= 100; }, 30s));
  EXPECT_TRUE(pushd.EachOnce(Ids(first->body)));
  auto third = pushd.Post(Batch(101, 2));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 202);
}

// ?wait=1 waits at most wait_timeout_ms: what has no outcome by then is
// answered with its state, and its outcome follows in the file.
TEST(ApnsPushd, WaitIsBounded) {
  ApnsMock mock(MockOptions({"--delay", "1500"}));
  Pushd pushd(mock, "wait_timeout_ms = 200\n");
  auto answer = pushd.Post(Batch(1, 5), true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(Count(answer->body, "\"state\":\"sent\""), 5u) << answer->body;
  const std::vector<std::string> ids = Ids(answer->body);
  ASSERT_TRUE(WaitUntil([&] { return pushd.OutcomeLines().size() >= 5; }));
  EXPECT_TRUE(pushd.EachOnce(ids));
}

// SIGTERM: new work gets 503 at once, what is in flight is finished, every
// notification has its outcome, and the process exits 0 within the bound.
TEST(ApnsPushd, GracefulStopFinishesInFlightAndRefusesNewWork) {
  ApnsMock mock(MockOptions({"--delay", "1500"}));
  Pushd pushd(mock, "stop_timeout_ms = 8000\n");
  auto queued = pushd.Post(Batch(1, 500));
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 202);
  std::vector<std::string> ids = Ids(queued->body);
  ASSERT_EQ(ids.size(), 500u);
  // In flight: the server holds the answers.
  ASSERT_TRUE(WaitUntil([&] {
    auto s = pushd.Client().Get("/v1/notifications/" + ids.back());
    return s && s->body.find("\"state\":\"sent\"") != std::string::npos;
  }));
  kill(pushd.process().pid(), SIGTERM);
  bool refused = false;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = pushd.Post(Batch(1000, 1));
    refused = r && r->status == 503;
    // One that came before the signal was taken is work like the others.
    if (r && r->status == 202)
      for (const std::string& id : Ids(r->body)) ids.push_back(id);
    return refused || !pushd.process().Running();
  }));
  EXPECT_TRUE(refused);
  EXPECT_EQ(pushd.Client(false).Get("/healthz")->status, 503);
  const std::optional<int> code = pushd.process().Wait(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(pushd.EachOnce(ids));
  // Those in flight at the signal were finished; one taken just before it
  // and not yet sent may end as NotSent instead.
  size_t accepted = 0;
  for (const std::string& line : pushd.OutcomeLines())
    for (size_t i = 0; i < 500; ++i)
      if (line.find("\"" + ids[i] + "\"") != std::string::npos) {
        EXPECT_NE(line.find("\"status\":200"), std::string::npos) << line;
        ++accepted;
      }
  EXPECT_EQ(accepted, 500u);
  EXPECT_NE(pushd.Stderr().find("stopped"), std::string::npos);
}

}  // namespace

namespace {

// A stop whose bound passes before APNs answers: the notifications in
// flight are handed back and, the queue being the process's own, end with
// the outcome NotSent; the process still exits 0 within the bound.
TEST(ApnsPushd, StopBoundHandsBackWhatIsInFlight) {
  ApnsMock mock(MockOptions({"--delay", "20000"}));
  Pushd pushd(mock, "stop_timeout_ms = 1500\n");
  auto queued = pushd.Post(Batch(1, 200));
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 202);
  const std::vector<std::string> ids = Ids(queued->body);
  ASSERT_TRUE(WaitUntil([&] {
    auto s = pushd.Client().Get("/v1/notifications/" + ids.back());
    return s && s->body.find("\"state\":\"sent\"") != std::string::npos;
  }));
  kill(pushd.process().pid(), SIGTERM);
  const std::optional<int> code = pushd.process().Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(pushd.EachOnce(ids));
  EXPECT_EQ(Count(ReadFile(pushd.Outcomes()), "\"status\":0,\"reason\":\"NotSent\""), 200u);
  EXPECT_NE(pushd.Stderr().find("handed back 200 notifications"), std::string::npos) << pushd.Stderr();
}

}  // namespace
