/*
 * Pins the exact text of durations and time stamps and the offsets that zones report. The instants
 * are fixed, so the expected strings do not depend on the clock or the host's zone.
 */
#include "pkg/timefmt/timefmt.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace orvex::timefmt;

TEST(DurationText, GoForms) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {850ns, "850ns"}, {12500ns, "12.5\xC2\xB5s"}, {3402000ns, "3.402ms"},
      {1200000ns, "1.2ms"}, {1500ms, "1.5s"}, {2min + 3250ms, "2m3.25s"}, {1h + 5s, "1h0m5s"},
      {1s, "1s"},           {60s, "1m0s"},    {1001ns, "1.001\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

TEST(RFC3339, FractionAndOffset) {
  SysNanos t = sys_days{2025y / 3 / 1} + 6h + 5min + 9s;
  EXPECT_EQ(RFC3339(Time{t, 8h}), "2025-03-01T14:05:09+08:00");
  EXPECT_EQ(RFC3339(Time{t + 123456789ns, 8h}), "2025-03-01T14:05:09.123456789+08:00");
  EXPECT_EQ(RFC3339(Time{t + 500ms, 0s}), "2025-03-01T06:05:09.5Z");
  // 06:05:09 UTC less 5h30m is 00:35:09; a negative offset must still print its minutes without a
  // second sign.
  EXPECT_EQ(RFC3339(Time{t, -(5h + 30min)}), "2025-03-01T00:35:09-05:30");
  EXPECT_EQ(DateTime(Time{t, 8h}), "2025-03-01 14:05:09");
}

TEST(Zone, LoadsNamedAndRefusesUnknown) {
  auto sh = Zone::Load("Asia/Shanghai");
  ASSERT_TRUE(sh.has_value());
  SysNanos t = sys_days{2025y / 3 / 1};
  EXPECT_EQ(sh->OffsetAt(t), 8h);
  // The same offset is reached from the wall clock, the opposite direction to OffsetAt.
  EXPECT_EQ(sh->OffsetForLocal(local_days{2025y / 3 / 1}), 8h);
  EXPECT_EQ(Zone::Load("")->OffsetAt(t), 0s);
  EXPECT_FALSE(Zone::Load("Mars/Olympus").has_value());
}
