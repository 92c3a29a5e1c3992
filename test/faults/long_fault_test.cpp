// Fault scenarios that take minutes: run by bench/faults/run, not by CTest.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>

#include "test/faults/faults.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

using Served = f::ServedFixture;

// A connection inside an incomplete request is closed after 60 s of silence, an idle
// keep-alive one after 120 s.
TEST_F(Served, SilentConnectionsAreClosedAfterTheirLimits) {
  int incomplete = f::Dial(port_), idle = f::Dial(port_);
  ASSERT_GE(incomplete, 0);
  ASSERT_GE(idle, 0);
  // No blank line ends the header, so the server keeps waiting for the rest of the request. The
  // other connection sends a whole request and goes idle after its answer.
  f::SendAll(incomplete, "GET /health HTTP/1.1\r\nHost: 1");
  f::SendAll(idle, f::kHealthRequest);
  auto start = f::Clock::now();
  // Reads until the server closes and returns the seconds since the common start, not since this
  // call. The connection with the shorter limit is therefore waited for first, and the second
  // result is still about 120, not 60. The receive limit of 200 s ends the wait if the server does
  // not close; the result then exceeds the upper bounds.
  auto closed_after = [&](int fd) {
    timeval tv{200, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return std::chrono::duration_cast<std::chrono::seconds>(f::Clock::now() - start).count();
  };
  long a = closed_after(incomplete);
  // The cast to seconds cuts off the fraction, so a close at 59.9 s reads as 59.
  EXPECT_GE(a, 59);
  EXPECT_LE(a, 65);
  long b = closed_after(idle);
  EXPECT_GE(b, 119);
  EXPECT_LE(b, 125);
  ::close(incomplete);
  ::close(idle);
  ExpectNoDescriptorLeak();
}

constexpr char kInternal[] = R"({"code":500,"message":"内部服务器错误"})";
// The limit is far too high to be reached, so the limiter asks Redis for the requests without ever
// refusing one itself.
const char kLimiterOn[] = "  enabled: true\n  requests: 1000000000000000\n  window: 3600\n";

// A Redis that accepts connections but answers nothing: the limiter's command gives up after
// its read limit and retries (4 attempts of 3 s), so a request answers 500 after about 12 s,
// and service comes back once Redis answers again.
TEST(RedisFrozen, RequestsAnswer500WithinTheClientLimitsThenRecover) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  // A Redis of its own, because freezing a shared one would stall everything else that uses it.
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("f_frozen");
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"redis", redis.RedisYaml(0)}, {"rateLimit", kLimiterOn}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();
  // Shows that the limiter works before the freeze, so the 500s below come from the freeze alone.
  ASSERT_EQ(t::Http(port, "GET", "/health").status, 200);

  redis.Freeze(true);
  std::vector<std::thread> clients;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<f::Timed> got(32);
  for (size_t i = 0; i < got.size(); ++i)
    clients.emplace_back([&, i] {
      // Http gives up after 10 s without data; a raw exchange waits as long as the server does.
      auto start = f::Clock::now();
      int fd = f::Dial(port);
      // Well above the expected 4 x 3 = 12 s and the 30 s asserted below, so the client is not the
      // one that gives up first.
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // "Connection: close" makes the server close after its answer, which ends the loop below
      // without waiting for the receive limit.
      f::SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      std::string in;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
      ::close(fd);
      // An answer that cannot be parsed, or none at all, becomes status 0 with the raw bytes as
      // its body, so the failure message shows what arrived.
      auto r = f::Parse(in);
      got[i].r.status = r ? r->first : 0;
      got[i].r.body = r ? r->second : in;
      got[i].took = std::chrono::duration_cast<std::chrono::milliseconds>(f::Clock::now() - start);
    });
  for (auto& th : clients) th.join();
  // Only after all clients are done, so none of the answers can come from a Redis that had already
  // recovered.
  redis.Freeze(false);
  long longest = 0;
  for (const auto& g : got) {
    EXPECT_EQ(g.r.status, 500) << g.r.body;
    EXPECT_EQ(g.r.body, kInternal);
    EXPECT_LT(g.took, 30s);
    longest = std::max<long>(longest, g.took.count());
  }
  std::cout << "frozen Redis: longest answer " << longest << " ms\n";
  EXPECT_TRUE(f::Eventually(10s, [&] { return t::Http(port, "GET", "/health").status == 200; }));
  EXPECT_TRUE(server.Running());
}

// Steady mixed load for ORVEX_FAULTS_SOAK_SECONDS (default 600): memory and descriptors stay
// flat and every answer is 200. wrk drives the load when installed, threads of this test
// otherwise. Samples go to ORVEX_FAULTS_OUT/soak.csv.
TEST(Soak, SteadyLoadKeepsMemoryAndDescriptorsFlat) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  long seconds = f::EnvLong("ORVEX_FAULTS_SOAK_SECONDS", 600);
  std::string out_dir = t::Env("ORVEX_FAULTS_OUT").empty() ? "/tmp" : t::Env("ORVEX_FAULTS_OUT");
  t::RaiseDescriptorLimit();
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("f_soak");
  int port = t::FreePort();
  t::ServerProcess server;
  server.DiscardStdout();
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"redis", redis.RedisYaml(0)}, {"rateLimit", kLimiterOn}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();
  auto reg = t::Http(port, "POST", "/api/auth/register", f::Json(), R"({"name":"soak","password":"pw-123456"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string token = f::Field(reg.body, "token");

  // Set by the wrk thread and read by the sampling loop, hence atomic. wrk_out needs no lock
  // because it is read only after the join.
  std::atomic<bool> done{false};
  std::string wrk_out;
  std::unique_ptr<f::Load> threads;
  std::thread wrk;
  bool have_wrk = !t::Shell("command -v wrk").empty();
  if (have_wrk) {
    wrk = std::thread([&] {
      wrk_out =
          t::Shell("ORVEX_SOAK_TOKEN=" + token + " wrk -t4 -c64 -d" + std::to_string(seconds) + "s --timeout 10s -s " +
                   t::SourceDir() + "/bench/faults/soak.lua http://127.0.0.1:" + std::to_string(port) + " 2>&1");
      done = true;
    });
  } else {
    // Of 20 rounds, round 0 logs in, the 9 other even ones read the profile and the 10 odd ones
    // ask /health, which keeps the costly password hashing rare.
    threads = std::make_unique<f::Load>(16, [&](int, long round) {
      if (round % 20 == 0)
        return f::Record("login", f::TimedHttp(port, "POST", "/api/auth/login", f::Json(),
                                               R"({"name":"soak","password":"pw-123456"})"));
      if (round % 2 == 0) return f::Record("profile", f::TimedHttp(port, "GET", "/api/user/profile", f::Json(token)));
      return f::Record("health", f::TimedHttp(port, "GET", "/health"));
    });
  }

  struct Sample {
    long at_s, rss_kib;
    int fds;
  };
  std::vector<Sample> samples;
  std::ofstream csv(out_dir + "/soak.csv");
  csv << "seconds,rss_kib,fds\n";
  auto start = f::Clock::now();
  for (;;) {
    long at = long(std::chrono::duration_cast<std::chrono::seconds>(f::Clock::now() - start).count());
    // Also ends when wrk exits early, since samples without load would make the late values look
    // better than they are.
    if (at >= seconds || (have_wrk && done)) break;
    Sample s{at, t::ResidentKiB(server.Pid()), t::OpenDescriptors(server.Pid())};
    samples.push_back(s);
    // std::endl flushes each line, so an aborted run still leaves its samples in the file.
    csv << s.at_s << "," << s.rss_kib << "," << s.fds << std::endl;
    std::this_thread::sleep_for(5s);
  }
  // Comes before the assertions below: returning from the test with a joinable std::thread would
  // terminate the whole program.
  if (wrk.joinable()) wrk.join();
  if (threads) threads->Stop();
  ASSERT_TRUE(server.Running()) << server.Stderr();
  // At one sample every 5 s, ten samples span 45 s; fewer would leave the fifths below with a
  // single value or none.
  ASSERT_GE(samples.size(), 10u) << "run at least 50 s";

  // Early: the second fifth (after warm-up); late: the last fifth.
  size_t n = samples.size();
  // Maximum over the half-open range [from, to). With 120 samples the early range is 24 to 47 and
  // the late one 96 to 119. Peaks are compared, so one quiet sample cannot hide growth.
  auto max_of = [&](size_t from, size_t to, auto field) {
    long m = 0;
    for (size_t i = from; i < to; ++i) m = std::max<long>(m, field(samples[i]));
    return m;
  };
  auto rss = [](const Sample& s) { return s.rss_kib; };
  auto fds = [](const Sample& s) { return long(s.fds); };
  long early_rss = max_of(n / 5, 2 * n / 5, rss), late_rss = max_of(4 * n / 5, n, rss);
  long early_fds = max_of(n / 5, 2 * n / 5, fds), late_fds = max_of(4 * n / 5, n, fds);
  std::cout << "soak " << seconds << " s: RSS " << early_rss << " -> " << late_rss << " KiB, descriptors " << early_fds
            << " -> " << late_fds << "\n";
  // Allows a tenth plus 4096 KiB: from 40960 KiB early, up to 40960 + 4096 + 4096 = 49152 KiB
  // late.
  EXPECT_LE(late_rss, early_rss + early_rss / 10 + 4096) << "resident memory grows";
  EXPECT_LE(late_fds, early_fds + 16) << "descriptors grow";

  if (have_wrk) {
    std::cout << wrk_out;
    // wrk prints the first two lines only when there were such errors. The summary line is
    // required as well, because a wrk that failed to run would print neither error.
    EXPECT_EQ(wrk_out.find("Non-2xx"), std::string::npos) << wrk_out;
    EXPECT_EQ(wrk_out.find("Socket errors"), std::string::npos) << wrk_out;
    EXPECT_NE(wrk_out.find("requests in"), std::string::npos) << wrk_out;
  } else {
    size_t bad = 0;
    for (const auto& o : threads->Outcomes()) bad += o.status != 200;
    EXPECT_EQ(bad, 0u) << "of " << threads->Outcomes().size();
  }
  // Once the load is gone, client descriptors are gone too.
  EXPECT_TRUE(f::Eventually(10s, [&] { return t::OpenDescriptors(server.Pid()) <= early_fds; }));
}

}  // namespace
