// The Redis queue of apns-pushd's fleet mode against a real redis-server on
// loopback: several queue objects on one server play the instances of a
// fleet; one destroyed without finishing plays an instance that died.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/wait.h"
#include "tests/tools/apns-pushd/redis/redis_server.h"
#include "tools/apns-pushd/redis/redis_queue.h"

namespace {

using namespace std::chrono_literals;
using apns_pushd::Notification;
using apns_pushd::NotificationState;
using apns_pushd::Outcome;
using apns_pushd::redis::MakeRedisQueue;
using apns_pushd::redis::ParseRedisUrl;
using apns_pushd::redis::RedisConnection;
using apns_pushd::redis::RedisQueue;
using apns_pushd::redis::RedisQueueOptions;
using apns_pushd::redis::RedisUrlError;
using apns_pushd::redis::RedisValue;
using apns_pushd_test::RedisServer;

std::vector<Notification> Batch(const std::string& aApp, const std::string& aPrefix, int aCount) {
  std::vector<Notification> batch;
  for (int i = 0; i < aCount; ++i) {
    Notification n;
    n.Id = aPrefix + std::to_string(i);
    n.App = aApp;
    n.DeviceToken = std::string(64, "0123456789abcdef"[i % 16]);
    n.Payload = R"({"aps":{"alert":"n)" + std::to_string(i) + R"("}})";
    n.Topic = "com.example.app";
    n.Priority = "10";
    n.CollapseId = i % 2 ? "c" : "";
    n.QueuedAtMs = 1700000000000 + i;
    batch.push_back(n);
  }
  return batch;
}

Outcome Answer(const Notification& aNotification, int aStatus = 200, const std::string& aReason = "") {
  Outcome o;
  o.Id = aNotification.Id;
  o.App = aNotification.App;
  o.DeviceToken = aNotification.DeviceToken;
  o.Status = aStatus;
  o.Reason = aReason;
  o.ApnsId = "apns-" + aNotification.Id;
  o.Attempts = aNotification.Attempts + 1;
  o.DoneAtMs = 1700000001000;
  return o;
}

std::vector<Outcome> Answers(const std::vector<Notification>& aBatch) {
  std::vector<Outcome> out;
  for (const auto& n : aBatch) out.push_back(Answer(n));
  return out;
}

std::vector<std::string> Ids(const std::vector<Notification>& aBatch) {
  std::vector<std::string> ids;
  for (const auto& n : aBatch) ids.push_back(n.Id);
  return ids;
}

RedisQueueOptions Options(std::chrono::milliseconds aClaimAfter = 30s, size_t aMaxDepth = 100000) {
  RedisQueueOptions o;
  o.ClaimAfter = aClaimAfter;
  o.MaxDepth = aMaxDepth;
  return o;
}

// A plain connection for looking at what the queue left in the server.
class Inspector {
 public:
  explicit Inspector(const RedisServer& aServer)
      : FConnection(ParseRedisUrl(aServer.Url("x")), 2s, 5s) {}
  RedisValue Command(const std::vector<std::string>& aArgv) { return FConnection.Command(aArgv); }
  long long Number(const std::vector<std::string>& aArgv) { return Command(aArgv).Number(-1); }
  // The ids in the outcome stream, with how often each is there.
  std::map<std::string, int> Outcomes(const std::string& aName) {
    std::map<std::string, int> seen;
    const RedisValue v = Command({"XRANGE", aName + ":outcomes", "-", "+"});
    for (const auto& entry : v.Elements) {
      const auto& f = entry.Elements[1].Elements;
      for (size_t i = 0; i + 1 < f.size(); i += 2)
        if (f[i].Str == "id") ++seen[f[i + 1].Str];
    }
    return seen;
  }

 private:
  RedisConnection FConnection;
};

// Takes from aQueue until aCount notifications came or the bound passed.
std::vector<Notification> TakeAll(RedisQueue& aQueue, const std::string& aApp, size_t aCount,
                                  std::chrono::milliseconds aBound = 10s) {
  std::vector<Notification> all;
  apns_test::WaitUntil(
      [&] {
        for (auto& n : aQueue.Take(aApp, 100, 50ms)) all.push_back(std::move(n));
        return all.size() >= aCount;
      },
      aBound);
  return all;
}

class RedisQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apns_test::HaveProgram("redis-server")) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(FServer.Ready()) << "redis-server did not start";
  }
  std::unique_ptr<RedisQueue> Queue(RedisQueueOptions aOptions = Options()) {
    return MakeRedisQueue(FServer.Url("q"), aOptions);
  }
  RedisServer FServer;
};

TEST(RedisUrl, ReadsHostPortAndNameAndNamesWhatIsWrong) {
  struct Case {
    const char* Url;
    const char* Host;
    int Port;
    const char* Name;
    const char* Error;  // a part of the message, or nullptr when the URL is good
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/push", "127.0.0.1", 6380, "push", nullptr},
      {"redis://cache.internal/fleet-1", "cache.internal", 6379, "fleet-1", nullptr},
      {"redis://[::1]:7000/a.b_c", "::1", 7000, "a.b_c", nullptr},
      {"http://127.0.0.1:6379/push", nullptr, 0, nullptr, "starts with redis://"},
      {"redis://127.0.0.1:6379", nullptr, 0, nullptr, "names no queue"},
      {"redis://127.0.0.1:6379/", nullptr, 0, nullptr, "names no queue"},
      {"redis:///push", nullptr, 0, nullptr, "names no host"},
      {"redis://:6379/push", nullptr, 0, nullptr, "names no host"},
      {"redis://127.0.0.1:0/push", nullptr, 0, nullptr, "not a number from 1 to 65535: 0"},
      {"redis://127.0.0.1:65536/push", nullptr, 0, nullptr, "not a number from 1 to 65535: 65536"},
      {"redis://127.0.0.1:x/push", nullptr, 0, nullptr, "not a number from 1 to 65535: x"},
      {"redis://127.0.0.1:/push", nullptr, 0, nullptr, "empty port"},
      {"redis://user:secret@127.0.0.1/push", nullptr, 0, nullptr, "must not hold credentials"},
      {"redis://[::1/push", nullptr, 0, nullptr, "malformed IPv6"},
      {"redis://127.0.0.1:6379/push?claim_after_ms=2000&retry_ms=500", "127.0.0.1", 6379, "push", nullptr},
      {"redis://127.0.0.1:6379/push?claim_after_ms=5", nullptr, 0, nullptr,
       "claim_after_ms is not a number of milliseconds from 100 to 86400000: \"5\""},
      {"redis://127.0.0.1:6379/push?retry_ms=", nullptr, 0, nullptr, "retry_ms is not a number"},
      {"redis://127.0.0.1:6379/push?db=2", nullptr, 0, nullptr, "unknown setting \"db\""},
      {"redis://127.0.0.1:6379/?retry_ms=500", nullptr, 0, nullptr, "names no queue"},
      {"redis://127.0.0.1/push/0", nullptr, 0, nullptr, "only letters, digits"},
      {"redis://127.0.0.1/a b", nullptr, 0, nullptr, "only letters, digits"},
      {"redis://host_name/push", nullptr, 0, nullptr, "malformed host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    if (c.Error == nullptr) {
      const auto a = ParseRedisUrl(c.Url);
      EXPECT_EQ(a.Host, c.Host);
      EXPECT_EQ(a.Port, c.Port);
      EXPECT_EQ(a.Name, c.Name);
      if (a.ClaimAfterMs) {
        EXPECT_EQ(a.ClaimAfterMs, 2000);
        EXPECT_EQ(a.RetryMs, 500);
      }
    } else {
      try {
        ParseRedisUrl(c.Url);
        ADD_FAILURE() << "accepted";
      } catch (const RedisUrlError& e) {
        EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the message shows the password";
      }
    }
  }
}

TEST(RedisUrl, AServerThatDoesNotAnswerIsNamedAtStart) {
  RedisQueueOptions o;
  o.Client.RetryFor = 200ms;
  const auto port = apns_test::FreePort();
  try {
    MakeRedisQueue("redis://127.0.0.1:" + std::to_string(port) + "/q", o);
    ADD_FAILURE() << "made a queue without a server";
  } catch (const apns_pushd::redis::RedisError& e) {
    EXPECT_TRUE(e.Connection());
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
  }
}

// Appended on one instance, taken, marked and finished on it, looked up on
// another; a second outcome is dropped; a repeated append adds nothing.
TEST_F(RedisQueueTest, EachNotificationIsTakenOnceAndGetsOneOutcomeSeenByEveryInstance) {
  auto a = Queue(), b = Queue();
  Inspector redis(FServer);
  auto apps = Batch("a", "a-", 10), bpps = Batch("b", "b-", 5);
  std::vector<Notification> both = apps;
  both.insert(both.end(), bpps.begin(), bpps.end());
  ASSERT_TRUE(a->Append(both));
  EXPECT_EQ(b->Depth(), 15u);
  ASSERT_TRUE(b->Lookup("a-3"));
  EXPECT_EQ(b->Lookup("a-3")->State, NotificationState::Queued);
  EXPECT_FALSE(b->Lookup("nobody"));

  const auto takenA = TakeAll(*a, "a", 10), takenB = TakeAll(*a, "b", 5);
  ASSERT_EQ(takenA.size(), 10u);
  ASSERT_EQ(takenB.size(), 5u);
  EXPECT_TRUE(b->Take("a", 100, 100ms).empty()) << "taken twice";
  for (size_t i = 0; i < takenA.size(); ++i) {  // what went in comes out, in order
    SCOPED_TRACE(i);
    const auto& got = takenA[i];
    const auto& sent = apps[i];
    EXPECT_EQ(got.Id, sent.Id);
    EXPECT_EQ(got.App, "a");
    EXPECT_EQ(got.DeviceToken, sent.DeviceToken);
    EXPECT_EQ(got.Payload, sent.Payload);
    EXPECT_EQ(got.Topic, sent.Topic);
    EXPECT_EQ(got.Priority, sent.Priority);
    EXPECT_EQ(got.CollapseId, sent.CollapseId);
    EXPECT_EQ(got.PushType, "");
    EXPECT_EQ(got.QueuedAtMs, sent.QueuedAtMs);
    EXPECT_EQ(got.Attempts, 0);
  }

  a->MarkSent(Ids(takenA));
  EXPECT_EQ(b->Lookup("a-3")->State, NotificationState::Sent);
  EXPECT_EQ(b->Lookup("b-3")->State, NotificationState::Queued);

  auto outcomes = Answers(takenA);
  outcomes[3] = Answer(takenA[3], 410, "Unregistered");
  for (const auto& o : Answers(takenB)) outcomes.push_back(o);
  // All but the last two: the other instance's call then finds those two
  // written by itself and the rest by the first one.
  const std::vector<Outcome> last(outcomes.end() - 2, outcomes.end());
  outcomes.resize(outcomes.size() - 2);
  EXPECT_EQ(a->Finish(outcomes), 13u);
  std::vector<Outcome> mixed = {outcomes[0], last[0], outcomes[1], last[1]};
  b->FinishAndKeepWritten(mixed);
  ASSERT_EQ(mixed.size(), 2u) << "a second outcome was reported";
  EXPECT_EQ(mixed[0].Id, last[0].Id);
  EXPECT_EQ(mixed[1].Id, last[1].Id);
  EXPECT_EQ(b->Finish(outcomes), 0u) << "a second outcome was written";
  EXPECT_EQ(a->Finish({Answer(takenA[0], 500, "InternalServerError")}), 0u);

  const auto s = b->Lookup("a-3");
  ASSERT_TRUE(s && s->Final);
  EXPECT_EQ(s->State, NotificationState::Done);
  EXPECT_EQ(s->Final->Status, 410);
  EXPECT_EQ(s->Final->Reason, "Unregistered");
  EXPECT_EQ(s->Final->ApnsId, "apns-a-3");
  EXPECT_EQ(s->Final->DeviceToken, takenA[3].DeviceToken);
  EXPECT_EQ(s->Final->App, "a");
  EXPECT_EQ(s->Final->Attempts, 1);
  EXPECT_EQ(s->Final->DoneAtMs, 1700000001000);
  EXPECT_EQ(b->Lookup("a-0")->Final->Status, 200);

  EXPECT_EQ(a->Depth(), 0u);
  const auto seen = redis.Outcomes("q");
  EXPECT_EQ(seen.size(), 15u);
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(redis.Number({"XLEN", "q:app:a"}), 0) << "finished entries stay in the stream";
  EXPECT_GT(redis.Number({"TTL", "q:n:a-3"}), 0) << "a done record never expires";

  ASSERT_TRUE(a->Append(both)) << "a repeated append";
  EXPECT_EQ(a->Depth(), 0u);
  EXPECT_TRUE(b->Take("a", 100, 50ms).empty());

  // Instances that hold nothing leave the group when they end.
  EXPECT_EQ(redis.Command({"XINFO", "CONSUMERS", "q:app:a", "apns-pushd"}).Elements.size(), 1u)
      << "the instance that took from the stream";
  a.reset();
  b.reset();
  EXPECT_EQ(redis.Command({"XINFO", "CONSUMERS", "q:app:a", "apns-pushd"}).Elements.size(), 0u);
}

// Two instances take from one stream at the same time: every notification
// goes to exactly one of them and gets exactly one outcome.
TEST_F(RedisQueueTest, InstancesShareTheWorkWithoutOverlap) {
  constexpr int kCount = 3000;
  auto producer = Queue();
  for (int i = 0; i < kCount; i += 300) {
    auto batch = Batch("a", "n", 300);
    for (auto& n : batch) n.Id = "n" + std::to_string(i + std::stoi(n.Id.substr(1)));
    ASSERT_TRUE(producer->Append(batch));
  }
  std::mutex lock;
  std::map<std::string, int> takenBy;
  std::atomic<int> finished{0}, written{0};
  auto work = [&](int aInstance) {
    auto q = Queue();
    while (finished < kCount) {
      auto got = q->Take("a", 50, 50ms);
      {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& n : got) takenBy[n.Id] += 1 + 100 * aInstance;
      }
      q->MarkSent(Ids(got));
      written += static_cast<int>(q->Finish(Answers(got)));
      finished += static_cast<int>(got.size());
    }
  };
  std::thread one(work, 0), two(work, 1);
  ASSERT_TRUE(apns_test::WaitUntil([&] { return finished >= kCount; }, 60s));
  one.join();
  two.join();
  EXPECT_EQ(finished, kCount);
  EXPECT_EQ(written, kCount);
  EXPECT_EQ(takenBy.size(), static_cast<size_t>(kCount));
  for (const auto& [id, who] : takenBy) EXPECT_TRUE(who == 1 || who == 101) << id << " taken twice";
  EXPECT_EQ(producer->Depth(), 0u);
  Inspector redis(FServer);
  EXPECT_EQ(redis.Outcomes("q").size(), static_cast<size_t>(kCount));
}

// An instance that took notifications and died: another claims them after
// the claim time, with the sends already made; one that was only slow
// finishes first and the claimer's outcome is dropped; an entry whose
// notification is done already is not handed out again.
TEST_F(RedisQueueTest, WhatADeadInstanceTookIsClaimedByAnotherAndFinishedOnce) {
  auto survivor = Queue(Options(300ms));
  Inspector redis(FServer);
  {
    auto dying = Queue(Options(300ms));
    ASSERT_TRUE(dying->Append(Batch("a", "d", 20)));
    const auto taken = TakeAll(*dying, "a", 20);
    ASSERT_EQ(taken.size(), 20u);
    dying->MarkSent(Ids({taken.begin(), taken.begin() + 10}));
  }  // dies holding all 20
  auto claimed = TakeAll(*survivor, "a", 20);
  ASSERT_EQ(claimed.size(), 20u);
  std::map<std::string, int> attempts;
  for (const auto& n : claimed) attempts[n.Id] = n.Attempts;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(attempts["d" + std::to_string(i)], i < 10 ? 1 : 0) << i;
  EXPECT_EQ(survivor->Finish(Answers(claimed)), 20u);

  // Held up, not dead (its threads did not run for longer than the claim
  // time): both end up holding it, the first outcome stands.
  RedisQueueOptions frozen = Options(300ms);
  frozen.RenewHolds = false;
  auto slow = Queue(frozen);
  ASSERT_TRUE(slow->Append(Batch("a", "s", 5)));
  const auto held = TakeAll(*slow, "a", 5);
  ASSERT_EQ(held.size(), 5u);
  const auto stolen = TakeAll(*survivor, "a", 5);
  ASSERT_EQ(stolen.size(), 5u);
  EXPECT_EQ(slow->Finish(Answers(held)), 5u);
  EXPECT_EQ(survivor->Finish(Answers(stolen)), 0u);

  // Done, yet still pending (its outcome came by another way): acknowledged
  // by the claim sweep, never handed out.
  {
    auto dying = Queue(Options(300ms));
    ASSERT_TRUE(dying->Append(Batch("a", "x", 1)));
    ASSERT_EQ(TakeAll(*dying, "a", 1).size(), 1u);
    redis.Command({"HSET", "q:n:x0", "st", "done"});
  }
  std::vector<Notification> again;
  EXPECT_TRUE(apns_test::WaitUntil([&] {
    for (auto& n : survivor->Take("a", 10, 50ms)) again.push_back(n);
    return redis.Command({"XPENDING", "q:app:a", "apns-pushd"}).Elements.at(0).Number(-1) == 0;
  }));
  EXPECT_TRUE(again.empty());

  const auto seen = redis.Outcomes("q");
  EXPECT_EQ(seen.size(), 25u);
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

// Held past the claim time by a live instance (a long retry): its own
// sweep renews the hold instead of handing them out to it a second time.
TEST_F(RedisQueueTest, NotificationsHeldLongAreNotHandedTwiceToTheirInstance) {
  // Its renewal held up: the holds go idle, and its own sweep renews them.
  RedisQueueOptions held = Options(200ms);
  held.RenewHolds = false;
  auto holder = Queue(held);
  Inspector redis(FServer);
  ASSERT_TRUE(holder->Append(Batch("a", "h", 3)));
  ASSERT_EQ(TakeAll(*holder, "a", 3).size(), 3u);
  auto idle = [&] {
    return redis.Command({"XPENDING", "q:app:a", "apns-pushd", "IDLE", "200", "-", "+", "10"}).Elements.size();
  };
  ASSERT_TRUE(apns_test::WaitUntil([&] { return idle() == 3; }));
  std::vector<Notification> again;
  ASSERT_TRUE(apns_test::WaitUntil([&] {
    for (auto& n : holder->Take("a", 10, 20ms)) again.push_back(n);
    return idle() < 3;  // the sweep ran and renewed the hold
  }));
  EXPECT_TRUE(again.empty());
  const auto pending = redis.Command({"XPENDING", "q:app:a", "apns-pushd", "-", "+", "10"});
  ASSERT_EQ(pending.Elements.size(), 3u);
  for (const auto& p : pending.Elements) EXPECT_EQ(p.Elements.at(1).Str, holder->Consumer());
}

// A live instance keeps what it holds however long it goes without taking
// more (a full window, a long retry back-off): nobody claims it.
TEST_F(RedisQueueTest, ALiveHolderKeepsItsHoldsWithoutTaking) {
  auto holder = Queue(Options(300ms));
  auto other = Queue(Options(300ms));
  ASSERT_TRUE(holder->Append(Batch("a", "k", 3)));
  ASSERT_EQ(TakeAll(*holder, "a", 3).size(), 3u);
  std::vector<Notification> claimed;
  const auto until = std::chrono::steady_clock::now() + 1500ms;  // five claim times
  while (std::chrono::steady_clock::now() < until)
    for (auto& n : other->Take("a", 10, 50ms)) claimed.push_back(n);
  EXPECT_TRUE(claimed.empty()) << claimed.size() << " claimed from a live instance";
}

TEST_F(RedisQueueTest, AppendRefusesTheWholeBatchAtTheMaximumDepth) {
  auto q = Queue(Options(30s, 10));
  struct Step {
    int Count;
    bool Accepted;
    size_t Depth;
  };
  const Step steps[] = {{6, true, 6}, {5, false, 6}, {4, true, 10}, {1, false, 10}};
  int next = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Count);
    auto batch = Batch("a", "m" + std::to_string(next++) + "-", s.Count);
    EXPECT_EQ(q->Append(batch), s.Accepted);
    EXPECT_EQ(q->Depth(), s.Depth);
  }
  const auto one = q->Take("a", 1, 1s);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(q->Depth(), 10u) << "taken is still in the queue until finished";
  EXPECT_FALSE(q->Append(Batch("a", "late-", 1)));
  q->Finish(Answers(one));
  EXPECT_EQ(q->Depth(), 9u);
  EXPECT_TRUE(q->Append(Batch("a", "late-", 1)));
  EXPECT_FALSE(q->Lookup("m1-0")) << "a refused batch left a record";
}

// Handed back at a graceful stop: another instance takes them over at its
// next sweep, long before the claim time.
TEST_F(RedisQueueTest, ReleasedNotificationsGoToAnotherInstanceAtOnce) {
  auto stopping = Queue(Options(60s)), other = Queue(Options(60s));
  ASSERT_TRUE(stopping->Append(Batch("a", "r", 5)));
  const auto taken = TakeAll(*stopping, "a", 5);
  ASSERT_EQ(taken.size(), 5u);
  stopping->MarkSent({"r0"});
  stopping->Release(taken);
  EXPECT_EQ(other->Lookup("r0")->State, NotificationState::Queued);
  const auto over = TakeAll(*other, "a", 5, 20s);
  ASSERT_EQ(over.size(), 5u);
  for (const auto& n : over) EXPECT_EQ(n.Attempts, n.Id == "r0" ? 1 : 0) << n.Id;
  EXPECT_EQ(other->Finish(Answers(over)), 5u);
  EXPECT_EQ(stopping->Finish(Answers(taken)), 0u);
}

TEST_F(RedisQueueTest, CloseWakesAWaitingTakeAndLaterOnesReturnAtOnce) {
  auto q = Queue();
  std::atomic<bool> back{false};
  std::vector<Notification> got = {Notification{}};
  std::thread waiter([&] {
    got = q->Take("a", 10, 60s);
    back = true;
  });
  // Closed while the Take waits in the server.
  Inspector redis(FServer);
  auto blocked = [&] {
    const std::string info = redis.Command({"INFO", "clients"}).Str;
    return info.find("blocked_clients:1") != std::string::npos;
  };
  EXPECT_TRUE(apns_test::WaitUntil(blocked));
  q->Close();
  EXPECT_TRUE(apns_test::WaitUntil([&] { return back.load(); }, 5s));
  waiter.join();
  EXPECT_TRUE(got.empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(q->Take("a", 10, 60s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Outcomes are still written after Close (a graceful stop writes them).
  ASSERT_TRUE(q->Append(Batch("a", "c", 1)));
  EXPECT_EQ(q->Finish(Answers(Batch("a", "c", 1))), 1u);
}

// A pooled connection to a server that went away: a large write on it meets
// a closed socket, which must fail the write (and be retried on a new
// connection), not end the process with a signal.
TEST(RedisQueueRestart, AConnectionToAServerThatWentAwayIsReplaced) {
  if (!apns_test::HaveProgram("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  RedisServer server(false);
  ASSERT_TRUE(server.Ready());
  auto q = MakeRedisQueue(server.Url("q"), Options());
  ASSERT_TRUE(q->Append(Batch("a", "before-", 1)));
  server.Kill();
  ASSERT_TRUE(server.Start());
  auto big = Batch("a", "big-", 4000);
  for (auto& n : big) n.Payload = std::string(1000, 'x');
  ASSERT_TRUE(q->Append(big));
  EXPECT_EQ(q->Depth(), 4000u) << "the restarted server (without its data) holds the big batch";
}

// The server is killed and started again in the middle of the work (its
// append-only file flushed before each answer): the queue reconnects, every
// acknowledged notification gets exactly one outcome, none is lost.
TEST(RedisQueueRestart, NothingAcknowledgedIsLostWhenTheServerRestarts) {
  if (!apns_test::HaveProgram("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  RedisServer server(true);
  ASSERT_TRUE(server.Ready());
  RedisQueueOptions o = Options(500ms);
  o.Client.RetryFor = 20s;
  auto producer = MakeRedisQueue(server.Url("q"), o), consumer = MakeRedisQueue(server.Url("q"), o);

  std::mutex lock;
  std::set<std::string> acknowledged;
  std::atomic<int> refused{0}, failed{0}, done{0};
  std::atomic<bool> producing{true};
  std::thread produce([&] {
    for (int b = 0; b < 60; ++b) {
      // A few hundred ahead of the consumer, so that appends go on while
      // the server is away.
      apns_test::WaitUntil([&] { return done + 300 >= b * 50; }, 30s);
      auto batch = Batch("a", "p" + std::to_string(b) + "-", 50);
      try {
        if (producer->Append(batch)) {
          std::lock_guard<std::mutex> hold(lock);
          for (const auto& n : batch) acknowledged.insert(n.Id);
        } else {
          ++refused;
        }
      } catch (const std::exception&) {
        ++failed;  // not acknowledged: the caller would answer 503
      }
    }
    producing = false;
  });
  std::atomic<bool> stop{false};
  std::thread consume([&] {
    while (!stop) {
      try {
        auto got = consumer->Take("a", 40, 50ms);
        consumer->MarkSent(Ids(got));
        consumer->Finish(Answers(got));
        done += static_cast<int>(got.size());
      } catch (const std::exception&) {
        // given up after RetryFor: what was taken is claimed again later
      }
    }
  });
  ASSERT_TRUE(apns_test::WaitUntil([&] { return done >= 500; }, 30s));
  server.Kill();
  ASSERT_TRUE(server.Start());
  produce.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(apns_test::WaitUntil([&] { return producer->Depth() == 0; }, 30s))
      << producer->Depth() << " left";
  stop = true;
  consume.join();

  Inspector redis(server);
  const auto seen = redis.Outcomes("q");
  EXPECT_EQ(seen.size(), acknowledged.size());
  for (const auto& id : acknowledged) EXPECT_EQ(seen.count(id) ? seen.at(id) : 0, 1) << id;
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(acknowledged.size(), 3000u);
}

}  // namespace
