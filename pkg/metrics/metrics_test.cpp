/*
 * Checks the metrics library from the outside: text exposition, refused names, bucket edges, sums
 * across threads and figures read from /proc. The expected scrape is compared byte for byte, so
 * family order, escaping and number formatting are pinned. Thread tests read totals only after
 * joining the writers, which makes the expected sums exact. Stat parsing is checked on fixed text,
 * then on the running process, which needs a readable /proc.
 */
#include "pkg/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/metrics/process.hpp"

namespace orvex::metrics {
namespace {

TEST(Exposition, FamiliesInOrderWithEscapedLabelsAndCumulativeBuckets) {
  Registry r;
  Counter c;
  Gauge g;
  CounterVec v({{"method", {"GET", "PUT"}}, {"route", {"/a", "we\"ird\\\nname"}}});
  HistogramVec h({"route", {"/a", "/b"}}, {0.5, 1});
  // Registered before anything is counted: the registry copies handles to the same cells, so the
  // updates below still show in the scrape.
  r.Add("t_plain_total", "A counter.\nSecond line \\ backslash.", c);
  r.Add("t_level", "A gauge.", g);
  r.Add("t_requests_total", "By method and route.", v);
  r.Add("t_duration_seconds", "A histogram.", h);
  r.AddCollector({"t_pulled"}, [](Writer& w) {
    w.Family("t_pulled", "Read when scraped.", Type::kGauge);
    w.Sample("t_pulled", {{"state", "idle"}}, int64_t(-3));
    w.Sample("t_pulled", {{"state", "ratio"}}, 0.25);
  });

  c.Inc(3);
  g.Add(5);
  g.Dec();
  v.Inc({1, 1}, 2);
  v.Inc({0, 0});
  v.Inc({2, 0});  // out of range: ignored
  // 0.5 lands in the first bucket, 0.75 in the second and 7 in +Inf, so the cumulative lines read
  // 1, 2, 3 and the sum is 8.25. Index 1 is "/b"; "/a" got no observation and has no lines in the
  // expected text.
  h.Observe(1, 0.5);
  h.Observe(1, 0.75);
  h.Observe(1, 7);

  EXPECT_EQ(r.Scrape(),
            "# HELP t_plain_total A counter.\\nSecond line \\\\ backslash.\n"
            "# TYPE t_plain_total counter\n"
            "t_plain_total 3\n"
            "# HELP t_level A gauge.\n"
            "# TYPE t_level gauge\n"
            "t_level 4\n"
            "# HELP t_requests_total By method and route.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{method=\"GET\",route=\"/a\"} 1\n"
            "t_requests_total{method=\"PUT\",route=\"we\\\"ird\\\\\\nname\"} 2\n"
            "# HELP t_duration_seconds A histogram.\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{route=\"/b\",le=\"0.5\"} 1\n"
            "t_duration_seconds_bucket{route=\"/b\",le=\"1\"} 2\n"
            "t_duration_seconds_bucket{route=\"/b\",le=\"+Inf\"} 3\n"
            "t_duration_seconds_sum{route=\"/b\"} 8.25\n"
            "t_duration_seconds_count{route=\"/b\"} 3\n"
            "# HELP t_pulled Read when scraped.\n"
            "# TYPE t_pulled gauge\n"
            "t_pulled{state=\"idle\"} -3\n"
            "t_pulled{state=\"ratio\"} 0.25\n");
}

TEST(Exposition, BadOrRepeatedNamesAreRefused) {
  Registry r;
  Counter c;
  r.Add("ok_total", "", c);
  EXPECT_THROW(r.Add("ok_total", "", c), std::invalid_argument);
  EXPECT_THROW(r.Add("9starts_with_digit", "", c), std::invalid_argument);
  EXPECT_THROW(r.Add("has-dash", "", c), std::invalid_argument);
  EXPECT_THROW(r.AddCollector({"ok_total"}, [](Writer&) {}), std::invalid_argument);
  EXPECT_THROW(CounterVec(std::vector<Label>{{"__reserved", {"x"}}}), std::invalid_argument);
  // Bucket lines write their bound under the label le, so a caller's label of that name would
  // clash.
  EXPECT_THROW(HistogramVec({"le", {"x"}}, {1}), std::invalid_argument);
  // Bounds must rise strictly: an equal pair is refused too.
  EXPECT_THROW(Histogram({1, 1}), std::invalid_argument);
  EXPECT_THROW(Histogram({1, INFINITY}), std::invalid_argument);
}

TEST(Histogram, UpperBoundsAreInclusiveAndNaNGoesToInf) {
  Histogram h({1, 2});
  // -5 and 1 fall at or below 1, 1.5 and 2 at or below 2; 2.0000001 and NaN go to the last bucket.
  // The NaN also turns the sum into NaN, while the count stays 6.
  for (double v : {-5.0, 1.0, 1.5, 2.0, 2.0000001, double(NAN)}) h.Observe(v);
  auto s = h.Read();
  EXPECT_EQ(s.buckets, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(s.count, 6u);
  EXPECT_TRUE(std::isnan(s.sum));
}

// Counts made on many threads, most of which have ended by the time of the scrape, all add
// up; threads made later take over the ended threads' cells without losing their counts.
TEST(PerThread, TotalsSurviveThreadsAndShardReuse) {
  // 12 divides by both 2 and 3, so six threads feed each histogram bucket and four feed each label
  // value, with no remainder in the expected totals.
  constexpr int kThreads = 12;
  constexpr int kRounds = 20000;
  Counter c;
  Gauge in_flight;
  CounterVec v({{"k", {"a", "b", "c"}}});
  Histogram h({10});
  auto work = [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      c.Inc();
      in_flight.Inc();
      v.Inc({size_t(t % 3)});
      h.Observe(t < kThreads / 2 ? 1 : 100);
      in_flight.Dec();
    }
  };
  for (int wave = 1; wave <= 2; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
    EXPECT_EQ(c.Value(), uint64_t(wave) * kThreads * kRounds);
    EXPECT_EQ(in_flight.Value(), 0);
    auto s = h.Read();
    EXPECT_EQ(s.buckets[0], uint64_t(wave) * kThreads / 2 * kRounds);
    EXPECT_EQ(s.count, uint64_t(wave) * kThreads * kRounds);
    // A pair of threads, one from each half, adds 1 + 100 = 101 per round; wave 1 gives 6 * 20000
    // * 101 = 12120000, built from whole numbers that a double holds exactly in whatever order
    // they are added.
    EXPECT_DOUBLE_EQ(s.sum, double(wave) * kThreads / 2 * kRounds * 101);
    auto totals = v.Read();
    ASSERT_EQ(totals.size(), 3u);
    for (const auto& [index, n] : totals) EXPECT_EQ(n, uint64_t(wave) * kThreads / 3 * kRounds) << index[0];
  }
}

// A gauge raised on one thread and lowered on another sums to the net change.
TEST(PerThread, GaugeChangesFromDifferentThreadsNetOut) {
  Gauge g;
  std::thread([&] { g.Add(7); }).join();
  std::thread([&] { g.Add(-10); }).join();
  EXPECT_EQ(g.Value(), -3);
}

TEST(ProcessFigures, ParsesStatWithAwkwardCommandName) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime(14)
  // stime(15) cutime cstime priority nice threads itrealvalue starttime(22) vsize(23) rss(24) ...
  std::string stat =
      "4242 (a) b (c d) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 16 0 1000 123456789 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0\n";
  // 250 + 50 ticks at 100 a second make 3 s of CPU time, and start tick 1000 is 10 s after boot.
  // The huge field after rss would overflow int64_t, but only requested fields are converted.
  auto f = ParseProcStat(stat, 100, 4096, 1700000000);
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(f->cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(f->start_time_seconds, 1700000010.0);
  EXPECT_EQ(f->virtual_bytes, 123456789);
  EXPECT_EQ(f->resident_bytes, 300 * 4096);
  EXPECT_FALSE(ParseProcStat("4242 (truncated", 100, 4096, 0).has_value());
  EXPECT_FALSE(ParseProcStat("4242 (x) S 1 2", 100, 4096, 0).has_value());
}

TEST(ProcessFigures, ThisProcess) {
  auto f = ReadProcessFigures();
  ASSERT_TRUE(f.has_value());
  EXPECT_GT(f->resident_bytes, 0);
  EXPECT_GT(f->open_fds, 2);  // at least the standard three, less the directory's own
  EXPECT_GT(f->start_time_seconds, 1.5e9);
}

}  // namespace
}  // namespace orvex::metrics
