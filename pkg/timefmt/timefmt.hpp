#pragma once
// Time stamps, zones and the text forms the system writes (logs, JSON, SQL).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace date {
class time_zone;
}

namespace orvex::timefmt {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A time-zone: UTC, the host's local zone (TZ honoured), or a named IANA zone.
class Zone {
 public:
  static Zone UTC();
  static Zone Local();
  // "" and "UTC" give UTC, "Local" the local zone, anything else is looked up
  // in the system zone database; an unknown name is an error.
  static errors::Result<Zone> Load(std::string_view name);

  // Offset from UTC at the given instant.
  std::chrono::seconds OffsetAt(SysNanos t) const;
  // Offset for a wall-clock time in this zone (used to read DATETIME columns).
  std::chrono::seconds OffsetForLocal(std::chrono::local_seconds t) const;

 private:
  enum class Kind { kUTC, kLocal, kNamed };
  Kind kind_ = Kind::kUTC;
  const date::time_zone* tz_ = nullptr;
};

// An instant together with the UTC offset of the zone it is shown in.
// The default value is the zero time ("not set").
struct Time {
  SysNanos tp{SysNanos::min()};
  std::chrono::seconds offset{0};

  bool IsZero() const { return tp == SysNanos::min(); }
  static Time In(SysNanos t, const Zone& z) { return Time{t, z.OffsetAt(t)}; }
  // Wall clock in the zone: tp + offset.
  std::chrono::local_time<std::chrono::nanoseconds> Local() const;
  friend bool operator==(const Time&, const Time&) = default;
};

SysNanos NowNanos();
inline Time Now(const Zone& z) { return Time::In(NowNanos(), z); }

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for offset 0.
std::string RFC3339(const Time& t);
// "2006-01-02 15:04:05" of the wall clock of t (its own offset).
std::string DateTime(const Time& t);
// "2006/01/02 15:04:05" (sep "/") or "2006-01-02 15:04:05" (sep "-") of the host's local time.
std::string LocalStamp(SysNanos t, char date_sep);
// Go-style duration text: 0s, 850ns, 12.5µs, 3.402ms, 1.5s, 2m3.25s, 1h0m5s.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace orvex::timefmt
