// apns-mock against independent clients: curl, nghttp and h2load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/apns_mock_harness.h"

namespace apns_test {
namespace {

const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTopic = "com.example.app";
const std::string kPayload = R"({"aps":{"alert":"Hello"}})";
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> BearerHeader(const std::string& token) {
  return {"-H", "authorization: bearer " + token};
}

std::vector<std::string> ClientCertificate() {
  return {"--cert", FixturePath("client.crt"), "--key", FixturePath("client.key")};
}

// curl options for one HTTP/2 request that print the answer's head and body.
std::vector<std::string> CurlRequest() {
  return {"-sS", "-i", "--http2", "--max-time", "10", "--cacert", FixturePath("ca.crt")};
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Splits curl -i output into answers ("HTTP/2 200 \r\nname: value\r\n\r\nbody").
std::vector<HttpAnswer> ParseCurlAnswers(const std::string& out) {
  std::vector<HttpAnswer> answers;
  size_t pos = out.find("HTTP/2 ");
  while (pos != std::string::npos) {
    HttpAnswer answer;
    answer.status = std::stoi(out.substr(pos + 7, 3));
    const size_t head_end = out.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    size_t line = out.find("\r\n", pos) + 2;
    while (line < head_end) {
      const size_t eol = out.find("\r\n", line);
      const std::string header = out.substr(line, eol - line);
      const size_t colon = header.find(": ");
      if (colon != std::string::npos)
        answer.headers[header.substr(0, colon)] = header.substr(colon + 2);
      line = eol + 2;
    }
    pos = out.find("HTTP/2 ", head_end + 4);
    answer.body = out.substr(head_end + 4, pos == std::string::npos ? pos : pos - head_end - 4);
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The SETTINGS frames (not ACKs) that nghttp -v reports as received, in
// order, as name -> value.
std::vector<std::map<std::string, uint32_t>> ReceivedSettings(const std::string& nghttp_output) {
  static const std::regex kEntry(R"(^\s+\[(SETTINGS_[A-Z_]+)\(0x[0-9a-f]+\):(\d+)\])");
  std::vector<std::map<std::string, uint32_t>> frames;
  bool in_frame = false;
  std::istringstream in(nghttp_output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) in_frame = false;
    std::smatch m;
    if (line.find("recv SETTINGS frame") != std::string::npos &&
        line.find("flags=0x00") != std::string::npos) {
      frames.emplace_back();
      in_frame = true;
    } else if (in_frame && std::regex_search(line, m, kEntry)) {
      frames.back()[m[1]] = static_cast<uint32_t>(std::stoul(m[2]));
    }
  }
  return frames;
}

class ApnsMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(PayloadFile(), kPayload);
    WriteFile(dir_.File("4096.json"), "{\"a\":\"" + std::string(4096 - 8, 'x') + "\"}");
    WriteFile(dir_.File("4097.json"), "{\"a\":\"" + std::string(4097 - 8, 'x') + "\"}");
    WriteFile(dir_.File("empty.json"), "");
  }

  std::string PayloadFile() const { return dir_.File("payload.json"); }

  // nghttp -nv posting the payload with the topic to url.
  std::vector<std::string> Nghttp(const std::vector<std::string>& options,
                                  const std::string& url) const {
    return Concat(
        Concat({"nghttp", "-nv", "-t", "10", "-H", "apns-topic: " + kTopic, "-d", PayloadFile()},
               options),
        {url});
  }

  TempDir dir_;
};

struct AnswerCase {
  const char* name;
  std::vector<std::string> credentials{};  // curl options
  std::string log_auth{};
  std::string method = "POST";
  std::string path{};  // empty: /3/device/<device>
  std::string device = kDevice;
  bool topic = true;
  std::string apns_id{};
  std::string body_file = "payload.json";  // in the test's folder; empty: no body
  int status = 200;
  std::string reason{};
};

TEST_F(ApnsMockTest, AnswersEveryRequestLikeApns) {
  const std::string unregistered(64, 'e');
  ApnsMock mock(
      Concat(ApnsMock::BothAuthModes(), {"--unregistered", unregistered + ":1700000000000"}));

  const std::string token = MakeProviderToken();
  const auto valid = BearerHeader(token);
  const std::vector<std::string> p12 = {"--cert-type", "P12", "--cert",
                                        FixturePath("client.p12") + ":secret"};
  const std::vector<std::string> p12_empty_password = {"--cert-type", "P12", "--cert",
                                                       FixturePath("client-nopass.p12") + ":"};
  const auto forged = BearerHeader(MakeProviderToken({.break_signature = true}));
  const auto unknown_key = BearerHeader(MakeProviderToken({.kid = "OTHERKEY00"}));
  const auto other_team = BearerHeader(MakeProviderToken({.iss = "OTHERTEAM0"}));
  const auto expired = BearerHeader(MakeProviderToken({.iat_offset_seconds = -3700}));
  const auto before_1970 = BearerHeader(MakeProviderToken({.iat = INT64_MIN}));

  const std::vector<AnswerCase> cases = {
      {.name = "token", .credentials = valid, .log_auth = "token"},
      {.name = "token, apns-id echoed",
       .credentials = valid,
       .log_auth = "token",
       .apns_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
      {.name = "certificate PEM", .credentials = ClientCertificate(), .log_auth = "certificate"},
      {.name = "certificate PKCS#12", .credentials = p12, .log_auth = "certificate"},
      {.name = "certificate PKCS#12, empty password",
       .credentials = p12_empty_password,
       .log_auth = "certificate"},
      {.name = "200-digit device token",
       .credentials = valid,
       .log_auth = "token",
       .device = std::string(200, 'A')},
      {.name = "4096-octet payload",
       .credentials = valid,
       .log_auth = "token",
       .body_file = "4096.json"},
      {.name = "GET",
       .credentials = valid,
       .log_auth = "none",
       .method = "GET",
       .body_file = "",
       .status = 405,
       .reason = "MethodNotAllowed"},
      {.name = "other path",
       .credentials = valid,
       .log_auth = "none",
       .path = "/3/devices/" + kDevice,
       .status = 404,
       .reason = "BadPath"},
      {.name = "no credentials",
       .log_auth = "none",
       .status = 403,
       .reason = "MissingProviderToken"},
      {.name = "forged signature",
       .credentials = forged,
       .log_auth = "token",
       .status = 403,
       .reason = "InvalidProviderToken"},
      {.name = "unknown key id",
       .credentials = unknown_key,
       .log_auth = "token",
       .status = 403,
       .reason = "InvalidProviderToken"},
      {.name = "other team",
       .credentials = other_team,
       .log_auth = "token",
       .status = 403,
       .reason = "InvalidProviderToken"},
      {.name = "not a bearer token",
       .credentials = {"-H", "authorization: basic " + token},
       .log_auth = "token",
       .status = 403,
       .reason = "InvalidProviderToken"},
      {.name = "token older than an hour",
       .credentials = expired,
       .log_auth = "token",
       .status = 403,
       .reason = "ExpiredProviderToken"},
      {.name = "token issued at the smallest time",
       .credentials = before_1970,
       .log_auth = "token",
       .status = 403,
       .reason = "InvalidProviderToken"},
      {.name = "device token not hex",
       .credentials = valid,
       .log_auth = "token",
       .device = std::string(63, 'a') + "g",
       .status = 400,
       .reason = "BadDeviceToken"},
      {.name = "device token too short",
       .credentials = valid,
       .log_auth = "token",
       .device = std::string(62, 'a'),
       .status = 400,
       .reason = "BadDeviceToken"},
      {.name = "device token of odd length",
       .credentials = ClientCertificate(),
       .log_auth = "certificate",
       .device = std::string(65, 'a'),
       .status = 400,
       .reason = "BadDeviceToken"},
      {.name = "apns-id not a UUID",
       .credentials = valid,
       .log_auth = "token",
       .apns_id = "12345",
       .status = 400,
       .reason = "BadMessageId"},
      {.name = "no topic",
       .credentials = valid,
       .log_auth = "token",
       .topic = false,
       .status = 400,
       .reason = "MissingTopic"},
      {.name = "empty payload",
       .credentials = ClientCertificate(),
       .log_auth = "certificate",
       .body_file = "empty.json",
       .status = 400,
       .reason = "PayloadEmpty"},
      {.name = "4097-octet payload",
       .credentials = valid,
       .log_auth = "token",
       .body_file = "4097.json",
       .status = 413,
       .reason = "PayloadTooLarge"},
      {.name = "unregistered device",
       .credentials = valid,
       .log_auth = "token",
       .device = unregistered,
       .status = 410,
       .reason = "Unregistered"},
  };

  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = Concat(Concat({"curl"}, CurlRequest()), c.credentials);
    args = Concat(args, {"-X", c.method});
    if (c.topic) args = Concat(args, {"-H", "apns-topic: " + kTopic});
    if (!c.apns_id.empty()) args = Concat(args, {"-H", "apns-id: " + c.apns_id});
    if (!c.body_file.empty()) args = Concat(args, {"--data-binary", "@" + dir_.File(c.body_file)});
    args.push_back(c.path.empty() ? mock.DeviceUrl(c.device)
                                  : "https://127.0.0.1:" + std::to_string(mock.port()) + c.path);
    const CommandResult result = RunCommand(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto answers = ParseCurlAnswers(result.out);
    ASSERT_EQ(answers.size(), 1u) << result.out;
    const HttpAnswer& answer = answers[0];
    EXPECT_EQ(answer.status, c.status);
    const std::string id = answer.headers.count("apns-id") ? answer.headers.at("apns-id") : "";
    if (c.apns_id.empty() || c.status == 400) {
      EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    } else {
      EXPECT_EQ(id, c.apns_id);
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.body, "");
    } else if (c.status == 410) {
      EXPECT_EQ(answer.body, R"({"reason":"Unregistered","timestamp":1700000000000})");
    } else {
      EXPECT_EQ(answer.body, "{\"reason\":\"" + c.reason + "\"}");
    }
  }

  // One line per request, in order, each on its own connection.
  const auto lines = mock.LogLines();
  ASSERT_EQ(lines.size(), cases.size());
  std::set<std::string> connections;
  for (size_t i = 0; i < cases.size(); ++i) {
    const AnswerCase& c = cases[i];
    const std::string& line = lines[i];
    SCOPED_TRACE(c.name + std::string(": ") + line);
    EXPECT_EQ(JsonMember(line, "status"), std::to_string(c.status));
    EXPECT_EQ(JsonMember(line, "reason"), Quoted(c.reason));
    EXPECT_EQ(JsonMember(line, "auth"), Quoted(c.log_auth));
    EXPECT_EQ(JsonMember(line, "stream"), "1");
    connections.insert(JsonMember(line, "conn"));
    const size_t body_length = c.body_file.empty() ? 0 : ReadFile(dir_.File(c.body_file)).size();
    EXPECT_EQ(JsonMember(line, "body_length"), std::to_string(body_length));
    const std::string method_and_path = "[[\":method\",\"" + c.method + "\"],[\":path\",\"";
    EXPECT_TRUE(JsonMember(line, "headers").starts_with(method_and_path));
    if (!c.apns_id.empty()) {
      // Headers are logged in the order they arrived.
      EXPECT_NE(
          line.find("[\"apns-topic\",\"" + kTopic + "\"],[\"apns-id\",\"" + c.apns_id + "\"]"),
          std::string::npos);
    }
  }
  EXPECT_EQ(connections.size(), cases.size());
  // The same token gives the same hash; requests without one log null.
  EXPECT_EQ(JsonMember(lines[0], "token_hash"), JsonMember(lines[1], "token_hash"));
  EXPECT_TRUE(std::regex_match(JsonMember(lines[0], "token_hash"), std::regex("\"[0-9a-f]{16}\"")));
  const auto forged_row = std::find_if(cases.begin(), cases.end(), [](const AnswerCase& c) {
    return std::string_view(c.name) == "forged signature";
  });
  EXPECT_NE(JsonMember(lines[0], "token_hash"),
            JsonMember(lines[forged_row - cases.begin()], "token_hash"));
  EXPECT_EQ(JsonMember(lines[2], "token_hash"), "null");
  EXPECT_EQ(mock.Stop(), 0);
}

// --fail answers a device token's first requests with a passing failure,
// counted across connections, and later ones as usual.
TEST_F(ApnsMockTest, FailsChosenTokensForTheirFirstRequests) {
  const std::string twice(64, 'a'), always(64, 'b'), once(64, 'c'), other(64, 'd');
  ApnsMock mock(Concat(ApnsMock::BothAuthModes(),
                       {"--fail", twice + "=429:2", "--fail", always + "=500", "--fail",
                        std::string(64, 'C') + "=503:1"}));
  struct Expected {
    std::string device;
    int status;
    std::string reason;
  };
  const std::vector<Expected> expected = {
      {twice, 429, "TooManyRequests"},  {twice, 429, "TooManyRequests"},
      {twice, 200, ""},                 {always, 500, "InternalServerError"},
      {always, 500, "InternalServerError"}, {once, 503, "ServiceUnavailable"},
      {once, 200, ""},                  {other, 200, ""},
  };
  // Each curl run is a connection of its own: the counts span connections.
  const auto bearer = BearerHeader(MakeProviderToken());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.device.substr(0, 1) + " " + std::to_string(e.status));
    const CommandResult result = RunCommand(
        Concat(Concat(Concat({"curl"}, CurlRequest()), bearer),
               {"-H", "apns-topic: " + kTopic, "--data-binary", "@" + PayloadFile(),
                mock.DeviceUrl(e.device)}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto answers = ParseCurlAnswers(result.out);
    ASSERT_EQ(answers.size(), 1u) << result.out;
    EXPECT_EQ(answers[0].status, e.status);
    EXPECT_EQ(answers[0].body, e.status == 200 ? "" : "{\"reason\":\"" + e.reason + "\"}");
  }
  const auto lines = mock.LogLines();
  ASSERT_EQ(lines.size(), expected.size());
  int64_t last_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(JsonMember(lines[i], "status"), std::to_string(expected[i].status)) << lines[i];
    // Arrival times: milliseconds since the start, in order.
    const int64_t at = std::stoll(JsonMember(lines[i], "at_ms"));
    EXPECT_GE(at, last_at) << lines[i];
    last_at = at;
  }
  EXPECT_EQ(mock.Stop(), 0);
}

TEST_F(ApnsMockTest, SpeaksOnlyH2OverTls12And13WithTrustedCertificates) {
  ApnsMock mock(ApnsMock::BothAuthModes());
  struct TlsCase {
    const char* name;
    std::vector<std::string> options;
    bool answered;
    std::string verbose_text;  // expected in curl -v output
  };
  const std::vector<TlsCase> cases = {
      {"TLS 1.2", {"--tlsv1.2", "--tls-max", "1.2"}, true, "SSL connection using TLSv1.2"},
      {"TLS 1.3", {"--tlsv1.3"}, true, "SSL connection using TLSv1.3"},
      {"ALPN http/1.1 only", {"--http1.1"}, false, "no application protocol"},
      {"no ALPN", {"--no-alpn"}, false, ""},
      {"certificate from an unknown CA",
       {"--cert", FixturePath("untrusted-client.crt"), "--key",
        FixturePath("untrusted-client.key")},
       false,
       "alert unknown ca"},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = Concat(Concat(Concat({"curl", "-v"}, CurlRequest()), ClientCertificate()),
                             Concat(c.options, {"-H", "apns-topic: " + kTopic, "--data-binary",
                                                "@" + PayloadFile(), mock.DeviceUrl(kDevice)}));
    const CommandResult result = RunCommand(args);
    const auto answers = ParseCurlAnswers(result.out);
    if (c.answered) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      ASSERT_EQ(answers.size(), 1u) << result.err;
      EXPECT_EQ(answers[0].status, 200);
    } else {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_TRUE(answers.empty()) << result.out;
    }
    EXPECT_NE(result.err.find(c.verbose_text), std::string::npos) << result.err;
  }
  EXPECT_EQ(mock.LogLines().size(), 2u);
  EXPECT_EQ(mock.Stop(), 0);
}

// nghttp announces that it keeps to one stream until the server's SETTINGS
// say otherwise (-M 1) and sends three requests, so it sees every SETTINGS
// frame the server sends while the connection lasts.
TEST_F(ApnsMockTest, AnnouncesApnsSettingsAndLiftsTheStreamLimitAfterAValidToken) {
  const auto token = Concat({"-H"}, {"authorization: bearer " + MakeProviderToken()});
  const auto forged =
      Concat({"-H"}, {"authorization: bearer " + MakeProviderToken({.break_signature = true})});
  struct SettingsCase {
    const char* name;
    std::vector<std::string> server_options;
    std::vector<std::string> credentials;  // nghttp options
    std::vector<uint32_t> max_concurrent_streams;
    int answers_200;
  };
  const std::vector<SettingsCase> cases = {
      {"valid token", {}, token, {1, 1000}, 3},
      {"forged token", {}, forged, {1}, 0},
      {"client certificate", {}, ClientCertificate(), {1000}, 3},
      {"valid token, chosen limit", {"--max-concurrent-streams", "7"}, token, {1, 7}, 3},
      {"no credentials, no start limit", {"--no-auth-stream-limit"}, {}, {1000}, 0},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApnsMock mock(Concat(ApnsMock::BothAuthModes(), c.server_options));
    const CommandResult result =
        RunCommand(Nghttp(Concat({"-M", "1", "-m", "3"}, c.credentials), mock.DeviceUrl(kDevice)));
    const auto settings = ReceivedSettings(result.out);
    ASSERT_EQ(settings.size(), c.max_concurrent_streams.size()) << result.out;
    const std::map<std::string, uint32_t> first = {
        {"SETTINGS_HEADER_TABLE_SIZE", 4096},
        {"SETTINGS_MAX_CONCURRENT_STREAMS", c.max_concurrent_streams[0]},
        {"SETTINGS_INITIAL_WINDOW_SIZE", 65535},
        {"SETTINGS_MAX_FRAME_SIZE", 16384},
        {"SETTINGS_MAX_HEADER_LIST_SIZE", 8000}};
    EXPECT_EQ(settings[0], first);
    for (size_t i = 1; i < settings.size(); ++i) {
      const std::map<std::string, uint32_t> raised = {
          {"SETTINGS_MAX_CONCURRENT_STREAMS", c.max_concurrent_streams[i]}};
      EXPECT_EQ(settings[i], raised);
    }
    if (settings.size() > 1) {
      // The limit rises only once the first request has been answered.
      const size_t first_answer = result.out.find(":status: 200");
      const size_t second_settings = result.out.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):" +
                                                     std::to_string(c.max_concurrent_streams[1]));
      EXPECT_LT(first_answer, second_settings);
    }
    size_t answers_200 = 0;
    for (size_t p = result.out.find(":status: 200"); p != std::string::npos;
         p = result.out.find(":status: 200", p + 1))
      ++answers_200;
    EXPECT_EQ(answers_200, static_cast<size_t>(c.answers_200)) << result.out;
    EXPECT_EQ(mock.Stop(), 0);
  }
}

// Token updates count per key across connections, as APNs counts them.
// Three requests on one curl connection: a token, the same token, then a new
// one within 20 minutes, which is answered 429 with a GOAWAY; the new token
// on another connection is refused the same way, and the key keeps the first
// token, which a third connection still uses. With an interval of 0 every
// new token is taken.
TEST_F(ApnsMockTest, CountsTokenUpdatesPerKeyAcrossConnections) {
  struct IntervalCase {
    std::vector<std::string> options;
    std::vector<int> statuses;  // of the five requests below
  };
  const std::vector<IntervalCase> cases = {{{}, {200, 200, 429, 429, 200}},
                                           {{"--token-update-interval", "0"}, {200, 200, 200, 200, 200}}};
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default interval" : "interval 0");
    ApnsMock mock(Concat(ApnsMock::BothAuthModes(), c.options));
    const std::string first = MakeProviderToken();
    const std::string second = MakeProviderToken({.iat_offset_seconds = -10});
    auto request = [&](const std::string& token) {
      return Concat(Concat(CurlRequest(), BearerHeader(token)),
                    {"-H", "apns-topic: " + kTopic, "--data-binary", "@" + PayloadFile(),
                     mock.DeviceUrl(kDevice)});
    };
    const auto args =
        Concat(Concat(Concat({"curl", "-v"}, request(first)), Concat({"--next"}, request(first))),
               Concat({"--next"}, request(second)));
    const CommandResult result = RunCommand(args);
    std::vector<HttpAnswer> answers = ParseCurlAnswers(result.out);
    ASSERT_EQ(answers.size(), 3u) << result.out << result.err;
    const bool refusing = c.statuses[2] == 429;
    if (refusing) {
      EXPECT_EQ(answers[2].body, R"({"reason":"TooManyProviderTokenUpdates"})");
      EXPECT_NE(result.err.find("GOAWAY"), std::string::npos) << result.err;
    }
    // The new token on a connection of its own, then the first one.
    for (const std::string* token : {&second, &first}) {
      const CommandResult again = RunCommand(Concat({"curl"}, request(*token)));
      const auto more = ParseCurlAnswers(again.out);
      ASSERT_EQ(more.size(), 1u) << again.err;
      answers.push_back(more[0]);
    }
    std::vector<int> statuses;
    for (const HttpAnswer& answer : answers) statuses.push_back(answer.status);
    EXPECT_EQ(statuses, c.statuses);

    const auto lines = mock.LogLines();
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::string> conns = {"1", "1", "1", "2", "3"};
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(JsonMember(lines[i], "conn"), conns[i]) << lines[i];
      EXPECT_EQ(JsonMember(lines[i], "status"), std::to_string(c.statuses[i])) << lines[i];
    }
    EXPECT_EQ(JsonMember(lines[0], "token_hash"), JsonMember(lines[1], "token_hash"));
    EXPECT_NE(JsonMember(lines[1], "token_hash"), JsonMember(lines[2], "token_hash"));
    EXPECT_EQ(JsonMember(lines[2], "token_hash"), JsonMember(lines[3], "token_hash"));
    EXPECT_EQ(JsonMember(lines[4], "token_hash"), JsonMember(lines[0], "token_hash"));
    EXPECT_EQ(mock.Stop(), 0);
  }
}

TEST_F(ApnsMockTest, SendsGoawayWithReasonAfterNRequests) {
  ApnsMock mock(Concat(ApnsMock::BothAuthModes(), {"--goaway-after", "2"}));
  const CommandResult result =
      RunCommand(Nghttp(Concat({"-m", "3"}, ClientCertificate()), mock.DeviceUrl(kDevice)));
  // Streams 13 and 15 are answered; 17 is beyond the GOAWAY.
  EXPECT_NE(result.out.find("recv (stream_id=13) :status: 200"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("recv (stream_id=15) :status: 200"), std::string::npos);
  EXPECT_EQ(result.out.find("recv (stream_id=17) :status"), std::string::npos);
  EXPECT_NE(result.out.find("recv GOAWAY frame"), std::string::npos);
  EXPECT_NE(
      result.out.find(
          R"((last_stream_id=15, error_code=NO_ERROR(0x00), opaque_data(21)=[{"reason":"Shutdown"}]))"),
      std::string::npos)
      << result.out;
  const auto lines = mock.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(JsonMember(lines[0], "status"), "200");
  EXPECT_EQ(JsonMember(lines[1], "status"), "200");
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(JsonMember(lines[i], "status"), "0");
    EXPECT_EQ(JsonMember(lines[i], "reason"), "\"NotAnswered\"");
  }
  EXPECT_EQ(mock.Stop(), 0);
}

// curl sends the second request after the first answer, so the close comes
// exactly at the second request.
TEST_F(ApnsMockTest, ClosesAbruptlyWithoutGoawayAtTheNthRequest) {
  ApnsMock mock(Concat(ApnsMock::BothAuthModes(), {"--close-after", "2"}));
  const auto request = Concat(Concat(CurlRequest(), ClientCertificate()),
                              {"-H", "apns-topic: " + kTopic, "--data-binary", "@" + PayloadFile(),
                               mock.DeviceUrl(kDevice)});
  const CommandResult result =
      RunCommand(Concat(Concat({"curl", "-v"}, request), Concat({"--next"}, request)));
  EXPECT_NE(result.exit_code, 0);
  const auto answers = ParseCurlAnswers(result.out);
  ASSERT_EQ(answers.size(), 1u) << result.out;
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(result.err.find("GOAWAY"), std::string::npos) << result.err;
  const auto lines = mock.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(JsonMember(lines[1], "conn"), JsonMember(lines[0], "conn"));
  EXPECT_EQ(JsonMember(lines[1], "status"), "0");
  EXPECT_EQ(JsonMember(lines[1], "reason"), "\"ConnectionClosed\"");
  EXPECT_EQ(mock.Stop(), 0);
}

TEST_F(ApnsMockTest, DelaysEachAnswer) {
  ApnsMock mock(Concat(ApnsMock::BothAuthModes(), {"--delay", "300"}));
  const auto start = std::chrono::steady_clock::now();
  const CommandResult result = RunCommand(
      Concat(Concat({"curl"}, CurlRequest()),
             Concat(ClientCertificate(), {"-H", "apns-topic: " + kTopic, "--data-binary",
                                          "@" + PayloadFile(), mock.DeviceUrl(kDevice)})));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  const auto answers = ParseCurlAnswers(result.out);
  ASSERT_EQ(answers.size(), 1u) << result.err;
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(mock.Stop(), 0);
}

TEST_F(ApnsMockTest, LogsRequestBodiesInHexWhenAsked) {
  const std::string body = "{\r\n\"a\":\"\xc3\xa9\"}";
  const TempDir dir;
  WriteFile(dir.File("body"), body);
  for (const bool bodies : {false, true}) {
    SCOPED_TRACE(bodies);
    std::vector<std::string> options = ApnsMock::BothAuthModes();
    if (bodies) options.push_back("--log-bodies");
    ApnsMock mock(options);
    const CommandResult result = RunCommand(Concat(
        Concat({"curl"}, CurlRequest()),
        Concat(ClientCertificate(), {"-H", "apns-topic: " + kTopic, "--data-binary",
                                     "@" + dir.File("body"), mock.DeviceUrl(kDevice)})));
    ASSERT_EQ(ParseCurlAnswers(result.out).size(), 1u) << result.err;
    const auto lines = mock.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(JsonMember(lines[0], "body_length"), std::to_string(body.size()));
    EXPECT_EQ(JsonMember(lines[0], "body_hex"),
              bodies ? "\"7b0d0a2261223a22c3a9227d\"" : "") << lines[0];
    EXPECT_EQ(mock.Stop(), 0);
  }
}

// Thousands of streams over a few connections, with one token or none.
// h2load sends its first 100 requests before it has read the server's
// SETTINGS, so the one-stream start would refuse 99 of them: it is off here.
TEST_F(ApnsMockTest, ServesThousandsOfStreamsToH2load) {
  struct LoadCase {
    const char* name;
    std::vector<std::string> server_options;
    std::vector<std::string> h2load_options;
    std::string status_codes;
  };
  const std::vector<LoadCase> cases = {
      {"token",
       {"--no-auth-stream-limit"},
       {"-H", "authorization: bearer " + MakeProviderToken()},
       "status codes: 5000 2xx, 0 3xx, 0 4xx, 0 5xx"},
      {"no credentials",
       {"--no-auth-stream-limit"},
       {},
       "status codes: 0 2xx, 0 3xx, 5000 4xx, 0 5xx"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApnsMock mock(Concat(ApnsMock::BothAuthModes(), c.server_options));
    const auto args = Concat(Concat({"h2load", "-n", "5000", "-c", "4", "-m", "100", "-T", "10",
                                     "-H", "apns-topic: " + kTopic, "-d", PayloadFile()},
                                    c.h2load_options),
                             {mock.DeviceUrl(kDevice)});
    const CommandResult result = RunCommand(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(c.status_codes), std::string::npos) << result.out;
    const auto lines = mock.LogLines();
    ASSERT_EQ(lines.size(), 5000u);
    std::set<std::string> connections;
    std::set<std::string> token_hashes;
    for (const std::string& line : lines) {
      connections.insert(JsonMember(line, "conn"));
      token_hashes.insert(JsonMember(line, "token_hash"));
    }
    EXPECT_EQ(connections.size(), 4u);
    EXPECT_EQ(token_hashes.size(), 1u);
    EXPECT_EQ(mock.Stop(), 0);
  }
}

// Clients that connect and never start TLS, more of them than the server has
// descriptors: it closes them at the handshake deadline, takes no more than it
// can hold, and a real request still gets its answer.
TEST_F(ApnsMockTest, ServesRequestsWhileSilentClientsExceedItsDescriptors) {
  ApnsMock mock(Concat(ApnsMock::BothAuthModes(), {"--handshake-timeout", "300"}),
                {"prlimit", "--nofile=40"});
  std::vector<int> silent;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mock.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 60; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  const CommandResult result = RunCommand(
      Concat(Concat({"curl"}, CurlRequest()),
             Concat(ClientCertificate(), {"-H", "apns-topic: " + kTopic, "--data-binary",
                                          "@" + PayloadFile(), mock.DeviceUrl(kDevice)})));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto answers = ParseCurlAnswers(result.out);
  ASSERT_EQ(answers.size(), 1u) << result.err;
  EXPECT_EQ(answers[0].status, 200);
  const timeval bound{5, 0};
  for (const int fd : silent) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char octet;
    EXPECT_EQ(recv(fd, &octet, 1, 0), 0) << "a silent client is closed by the server";
    close(fd);
  }
  EXPECT_EQ(mock.Stop(), 0) << mock.Stderr();
}

// A TLS client that completes its handshake and then says nothing.
TEST_F(ApnsMockTest, SendsGoawayIdleTimeoutToAnIdleConnectionAndClosesIt) {
  ApnsMock mock(Concat(ApnsMock::BothAuthModes(), {"--idle-timeout", "1"}));
  const auto start = std::chrono::steady_clock::now();
  const CommandResult result =
      RunCommand({"openssl", "s_client", "-quiet", "-alpn", "h2", "-CAfile", FixturePath("ca.crt"),
                  "-connect", "127.0.0.1:" + std::to_string(mock.port())},
                 15s);
  EXPECT_NE(result.exit_code, -1) << "the server did not close the connection";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(result.out.find(R"({"reason":"IdleTimeout"})"), std::string::npos) << result.err;
  EXPECT_EQ(mock.Stop(), 0);
}

TEST_F(ApnsMockTest, StopsOnSigtermWhileServing) {
  ApnsMock mock(ApnsMock::BothAuthModes());
  ChildProcess load({"h2load", "-D", "5", "-c", "2", "-m", "10", "-H", "apns-topic: " + kTopic,
                     "-H", "authorization: bearer " + MakeProviderToken(), "-d", PayloadFile(),
                     mock.DeviceUrl(kDevice)},
                    dir_.File("h2load.out"), dir_.File("h2load.err"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (mock.LogLines().size() < 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(mock.LogLines().size(), 100u);

  const auto stop_start = std::chrono::steady_clock::now();
  EXPECT_EQ(mock.Stop(), 0) << mock.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 3s);
  for (const std::string& line : mock.LogLines()) EXPECT_TRUE(line.ends_with("}")) << line;
}

TEST(ApnsMockCommandLine, ExplainsBadArgumentsAndUnusableFiles) {
  const std::string cert = FixturePath("server.crt");
  const std::string key = FixturePath("server.key");
  const std::vector<std::string> token_options = {"--key-id", "K", "--team-id", "T"};
  struct CommandCase {
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // in standard error
  };
  const std::vector<CommandCase> cases = {
      {{"--cert", cert}, 2, "--cert and --key are required"},
      {{"--cert", cert, "--key", key, "--verbose"}, 2, "unknown option \"--verbose\""},
      {{"--cert", cert, "--key", key, "--port", "70000"}, 2, "--port: expected a whole number"},
      {{"--cert", cert, "--key", key, "--delay"}, 2, "--delay: missing value"},
      {{"--cert", cert, "--key", key, "--idle-timeout", "0"}, 2, "--idle-timeout: must be positive"},
      {{"--cert", cert, "--key", key, "--auth-key", key}, 2, "go together"},
      {{"--cert", cert, "--key", key, "--unregistered", "xyz"}, 2, "not a hex device token"},
      {{"--cert", cert, "--key", key, "--fail", "xyz=503"}, 2, "not a hex device token"},
      {{"--cert", cert, "--key", key, "--fail", "abcd"}, 2, "expected TOKEN=STATUS[:N]"},
      {{"--cert", cert, "--key", key, "--fail", "abcd=404"}, 2, "429, 500 or 503, not 404"},
      {{"--cert", cert, "--key", key, "--fail", "abcd=503:0"}, 2, "must be positive"},
      {{"--cert", cert, "--key", key, "--fail", "abcd=503:x"}, 2, "--fail: expected a whole number"},
      {{"--cert", "/nonexistent/server.crt", "--key", key}, 1, "cannot use certificate file"},
      {{"--cert", cert, "--key", FixturePath("client.key")}, 1, "cannot use key file"},
      {{"--cert", cert, "--key", key, "--client-ca", "/nonexistent/ca.crt"}, 1, "client CA file"},
      {Concat({"--cert", cert, "--key", key, "--auth-key", "/nonexistent/k.p8"}, token_options), 1,
       "cannot open token key file"},
      {Concat({"--cert", cert, "--key", key, "--auth-key", cert}, token_options), 1,
       "holds no EC P-256 key"},
      {{"--cert", cert, "--key", key, "--log", "/nonexistent/requests.log"},
       1,
       "cannot open log file"},
      {{"--cert", cert, "--key", key, "--host", "localhost", "--port", "0"},
       1,
       "not a numeric IP address"},
  };
  for (const CommandCase& c : cases) {
    const CommandResult result = RunCommand(Concat({ApnsMockPath()}, c.args));
    SCOPED_TRACE(c.message);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");  // no port: it did not start
  }
  const CommandResult help = RunCommand({ApnsMockPath(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: apns-mock")) << help.out;
}

// Tests of the client read these; a change here breaks them all.
TEST(Fixtures, TokenKeyIsPkcs8WithCrlfLineEnds) {
  const std::string p8 = ReadFile(FixturePath("AuthKey_TEST123456.p8"));
  EXPECT_TRUE(p8.starts_with("-----BEGIN PRIVATE KEY-----\r\n")) << p8;
  EXPECT_TRUE(p8.ends_with("-----END PRIVATE KEY-----\r\n"));
  size_t line_feeds = 0;
  size_t crlfs = 0;
  for (size_t i = 0; i < p8.size(); ++i) {
    if (p8[i] != '\n') continue;
    ++line_feeds;
    if (i > 0 && p8[i - 1] == '\r') ++crlfs;
  }
  EXPECT_EQ(crlfs, line_feeds);
}

}  // namespace
}  // namespace apns_test
