/*
 * Checks token revocation and login throttling against a real Redis server that each fixture test
 * starts for itself. The calls under test go through client_, while Outside sends raw commands
 * over a second connection and so changes keys behind the back of this process's caches. Run turns
 * a coroutine into a plain call, which lets the tests read from top to bottom. The key-folding
 * test needs no server and does without the fixture. The tests of cache life and lock expiry use
 * real time, so their bounds leave some slack.
 */
#include "internal/session/session.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/async/testing.hpp"
#include "pkg/resp/client.hpp"
#include "test/support/test_redis.hpp"

namespace orvex::session {
namespace {

using namespace std::chrono_literals;

// A private Redis per test: stopped to show the failures, and no key shared with other runs.
class SessionTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here returns early: the test body does not run, but TearDown
  // still does.
  void SetUp() override {
    if (!resp::testing::PrivateRedis::Available()) GTEST_SKIP() << "redis-server not installed";
    redis_ = std::make_unique<resp::testing::PrivateRedis>();
    resp::Options o;
    o.addr = redis_->Addr();
    // Together with the short dial limit this keeps the calls made after the server is stopped
    // from dragging on.
    o.max_retries = 0;
    o.dial_timeout = 500ms;
    auto c = resp::Client::New(o);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = resp::SingleNode(std::move(*c));
    // The first client was moved into client_, so the outside view needs a connection of its own.
    auto other = resp::Client::New(o);
    ASSERT_TRUE(other);
    other_ = std::move(*other);
  }
  void TearDown() override {
    // Either pointer is null when SetUp stopped early.
    if (client_) (void)client_->Close();
    if (other_) (void)other_->Close();
  }
  // A command from outside this process's caches: another instance sharing the Redis.
  resp::Reply Outside(std::vector<std::string> args) {
    auto r = other_->DoBlocking(std::move(args));
    EXPECT_TRUE(r) << r.error().Message();
    // A failed command has already been recorded by the check above; an empty reply lets the test
    // carry on without reading a missing value.
    return r ? *r : resp::Reply{};
  }
  template <class T>
  T Run(async::Task<T> task) {
    // The optional spares T a default constructor. It must be filled by the time RunTask returns,
    // since the last line dereferences it unchecked.
    std::optional<T> out;
    auto shared = std::make_shared<async::Task<T>>(std::move(task));
    async::RunTask([&]() -> async::Task<void> { out.emplace(co_await std::move(*shared)); });
    return std::move(*out);
  }

  // Members are destroyed in reverse order, so both clients go before the server they talk to.
  std::unique_ptr<resp::testing::PrivateRedis> redis_;
  std::unique_ptr<resp::Commands> client_;
  std::unique_ptr<resp::Client> other_;
};

TEST_F(SessionTest, RevocationEndsEarlierGenerationsOnly) {
  Revocations r(*client_);
  // Absent: generation 0, so tokens issued before revocation was turned on stay valid.
  ASSERT_EQ(Run(r.Current(7)).value(), 0u);
  // This reads generation 0 before the revocation, so the same question asked after Revoke also
  // shows that an earlier answer is not reused.
  EXPECT_FALSE(Run(r.Revoked(7, 0, false)).value());
  ASSERT_TRUE(Run(r.Revoke(7)));
  EXPECT_TRUE(Run(r.Revoked(7, 0, false)).value()) << "this process sees its own revocation at once";
  const uint64_t now = Run(r.Current(7)).value();
  EXPECT_EQ(now, 1u);
  EXPECT_FALSE(Run(r.Revoked(7, now, false)).value()) << "a token issued after the revocation works";
  // The blocking form raises the generation past 1, so the token that was good a moment ago is
  // ended too.
  ASSERT_TRUE(r.RevokeBlocking(7));
  EXPECT_TRUE(Run(r.Revoked(7, now, false)).value());
  EXPECT_FALSE(Run(r.Revoked(8, 0, false)).value()) << "other accounts are untouched";
}

TEST_F(SessionTest, AnotherInstancesRevocationSeenWithinTheCacheLife) {
  Revocations r(*client_);
  EXPECT_FALSE(Run(r.Revoked(3, 0, false)).value());  // cached now
  // The key is raised without going through r, so nothing tells its cache to drop the entry; only
  // the entry's age can bring the new value in.
  Outside({"incr", Revocations::Key(3)});
  const auto start = std::chrono::steady_clock::now();
  bool revoked = false;
  // The two seconds only stop the loop if the revocation is never seen. The real bound is checked
  // below: 500 ms of cache life plus 200 ms for the polling step and the round trips.
  while (!revoked && std::chrono::steady_clock::now() - start < 2s) {
    revoked = Run(r.Revoked(3, 0, false)).value();
    if (!revoked) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(revoked);
  EXPECT_LE(std::chrono::steady_clock::now() - start, kGenerationCacheLife + 200ms);
}

TEST_F(SessionTest, UnreadableGenerationAndRedisDownAreUnavailable) {
  Revocations r(*client_);
  // A value that is no number must give an error. Read as 0, it would make ended tokens valid
  // again.
  Outside({"set", Revocations::Key(4), "x"});
  auto bad = Run(r.Revoked(4, 0, false));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnavailable()));

  LoginThrottle t(*client_, 3, 60);
  redis_->Stop();
  std::vector<std::optional<errors::Error>> failures;
  // Brings the different result types into one list. A call that wrongly succeeds is stored as
  // nullopt and fails the loop below, where the index tells which call it was.
  auto keep = [&](const auto& res) { failures.push_back(res ? std::nullopt : std::optional(res.error())); };
  // Account 5 has not been asked about before, so no cached generation can answer in place of the
  // stopped server.
  keep(Run(r.Revoked(5, 0, false)));
  keep(Run(r.Current(5)));
  keep(Run(r.Revoke(5)));
  keep(r.RevokeBlocking(5));
  keep(Run(t.Attempt("alice")));
  keep(Run(t.Succeeded("alice")));
  for (size_t i = 0; i < failures.size(); ++i) {
    ASSERT_TRUE(failures[i].has_value()) << i;
    EXPECT_TRUE(failures[i]->Is(ErrUnavailable())) << i << ": " << failures[i]->Message();
  }
}

TEST(LoginThrottleKey, FoldsWhatTheTableTakesForOneNameAndHidesIt) {
  const std::string k = LoginThrottle::Key("Alice");
  EXPECT_EQ(k, LoginThrottle::Key("alice"));
  EXPECT_EQ(k, LoginThrottle::Key("ALICE  "));
  // Only trailing blanks are folded; a leading one makes a different name.
  EXPECT_NE(k, LoginThrottle::Key(" alice"));
  EXPECT_NE(k, LoginThrottle::Key("alicf"));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits after the prefix.
  EXPECT_EQ(k.size(), std::string("login_failures:").size() + 64);
  // The search leaves out the first letter so that it would find both the raw "Alice" and the
  // folded "alice".
  EXPECT_EQ(k.find("lice"), std::string::npos);
  // Odd bytes never reach the key.
  const std::string odd = LoginThrottle::Key(std::string("a\r\n\0b\xff", 6));
  // The length 6 is given above because the name holds a NUL, where a plain literal would be cut
  // short.
  EXPECT_EQ(odd.find_first_not_of("abcdefghijklmnopqrstuvwxyz_:0123456789"), std::string::npos) << odd;
}

TEST_F(SessionTest, ThrottleLocksAfterNAndASuccessStartsAgain) {
  LoginThrottle t(*client_, 3, 60);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(t.Attempt("bob")).value(), std::nullopt) << i;
  // The fourth attempt meets the limit of 3, and the other letter case shows that both spellings
  // share one count.
  auto locked = Run(t.Attempt("Bob"));
  // The outer test is for an answer from Redis, the inner one for a lock time within it.
  ASSERT_TRUE(locked && *locked);
  EXPECT_GT(**locked, 55);
  EXPECT_LE(**locked, 60);
  // A refused attempt is no failure: the lock still ends S after the last one.
  auto ttl = Outside({"ttl", LoginThrottle::Key("bob")});
  EXPECT_LE(ttl.integer, 60);
  EXPECT_EQ(Run(t.Attempt("carol")).value(), std::nullopt) << "names count apart";

  // The name is still locked here, so the attempt that follows can pass only because the count was
  // cleared.
  ASSERT_TRUE(Run(t.Succeeded("bob")));
  EXPECT_EQ(Run(t.Attempt("bob")).value(), std::nullopt);
}

TEST_F(SessionTest, ThrottleLockEndsWithItsExpiry) {
  LoginThrottle t(*client_, 1, 1);
  EXPECT_EQ(Run(t.Attempt("dave")).value(), std::nullopt);
  EXPECT_TRUE(Run(t.Attempt("dave")).value().has_value());
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Run(t.Attempt("dave")).value(), std::nullopt);
}

// Concurrent attempts from several threads and clients: exactly N go on.
TEST_F(SessionTest, ThrottleIsExactUnderConcurrentAttempts) {
  // 8 threads with 10 attempts each make 80: 5 may pass and the other 75 must be locked out. The
  // 60-second lockout is meant to outlast the run, so that no count expires halfway.
  constexpr int kN = 5, kThreads = 8, kEach = 10;
  std::atomic<int> passed{0}, locked{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      resp::Options o;
      o.addr = redis_->Addr();
      auto c = resp::Client::New(o);
      if (!c) {
        // Counts all the attempts this thread would have made, so a missing connection shows up as
        // failures.
        failed += kEach;
        return;
      }
      auto client = resp::SingleNode(std::move(*c));
      LoginThrottle t(*client, kN, 60);
      for (int k = 0; k < kEach; ++k) {
        // An error counts as failed, a lock time as locked, and nullopt, meaning go on, as passed.
        auto r = Run(t.Attempt("eve"));
        (!r ? failed : *r ? locked : passed)++;
      }
      (void)client->Close();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(passed, kN);
  EXPECT_EQ(locked, kThreads * kEach - kN);
}

}  // namespace
}  // namespace orvex::session
