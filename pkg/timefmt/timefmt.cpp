/*
 * Turns instants into wall-clock text and durations into unit text. A Zone yields the UTC offset
 * at a moment; Time keeps that offset beside the instant, and RFC3339 and DateTime work from it
 * without asking the zone again. Both add the offset first, then let ToCivil split the shifted
 * count into calendar fields. LocalStamp instead reads the host's zone through localtime_r, and
 * DurationText needs no zone.
 */
#include "pkg/timefmt/timefmt.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <time.h>

#include <cstdio>

namespace orvex::timefmt {

namespace chr = std::chrono;

Zone Zone::UTC() { return Zone{}; }

Zone Zone::Local() {
  Zone z;
  z.kind_ = Kind::kLocal;
  return z;
}

errors::Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  try {
    Zone z;
    z.kind_ = Kind::kNamed;
    // locate_zone throws for a name it does not know, and the catch turns that into an error
    // result. The pointer leads into the date library's zone database, so Zone must not free it.
    z.tz_ = date::locate_zone(name);
    return z;
  } catch (const std::exception&) {
    return errors::Fail("unknown time zone " + std::string(name));
  }
}

chr::seconds Zone::OffsetAt(SysNanos t) const {
  switch (kind_) {
    case Kind::kUTC:
      return chr::seconds{0};
    case Kind::kLocal: {
      // floor, not a cast, matters before 1970: half a second before the epoch belongs to second
      // -1, while truncation would give 0.
      time_t secs = chr::floor<chr::seconds>(t).time_since_epoch().count();
      struct tm tm {};
      localtime_r(&secs, &tm);
      return chr::seconds{tm.tm_gmtoff};
    }
    case Kind::kNamed:
      return tz_->get_info(date::sys_seconds{chr::floor<chr::seconds>(t).time_since_epoch()}).offset;
  }
  return chr::seconds{0};
}

chr::seconds Zone::OffsetForLocal(chr::local_seconds t) const {
  switch (kind_) {
    case Kind::kUTC:
      return chr::seconds{0};
    case Kind::kLocal: {
      // Guess with the offset at t read as UTC, then correct once across a transition.
      SysNanos guess{chr::duration_cast<chr::nanoseconds>(t.time_since_epoch())};
      auto off = OffsetAt(guess);
      // With a zone at +8h, local midnight is first taken as midnight UTC; subtracting its offset
      // gives 16:00 UTC the day before, and the offset there is the answer.
      return OffsetAt(guess - off);
    }
    case Kind::kNamed: {
      auto info = tz_->get_info(date::local_seconds{t.time_since_epoch()});
      // For a wall time that occurs twice or is skipped, first holds the offset in force before
      // the change, so both cases get an answer instead of an exception.
      return info.first.offset;
    }
  }
  return chr::seconds{0};
}

chr::local_time<chr::nanoseconds> Time::Local() const {
  return chr::local_time<chr::nanoseconds>{tp.time_since_epoch() + offset};
}

SysNanos NowNanos() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

namespace {

struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

Civil ToCivil(chr::nanoseconds since_epoch) {
  // Flooring leaves a remainder from 0 up to one day even before 1970: -1 ns becomes day -1 at
  // 23:59:59.999999999.
  auto day_point = chr::floor<chr::days>(since_epoch);
  auto rest = since_epoch - day_point;
  date::year_month_day ymd{date::sys_days{day_point}};
  auto secs = chr::floor<chr::seconds>(rest);
  return Civil{int(ymd.year()),          int(unsigned(ymd.month())),    int(unsigned(ymd.day())),
               int(secs.count() / 3600), int((secs.count() / 60) % 60), int(secs.count() % 60),
               (rest - secs).count()};
}

}  // namespace

std::string RFC3339(const Time& t) {
  Civil c = ToCivil(t.Local().time_since_epoch());
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, n);
  // A nonzero fraction guarantees that stripping zeros stops at a digit, before the point:
  // .500000000 becomes .5.
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(c.nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  int64_t off = t.offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                      static_cast<long long>((off / 60) % 60));
    out.append(buf, n);
  }
  return out;
}

std::string DateTime(const Time& t) {
  Civil c = ToCivil(t.Local().time_since_epoch());
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  return std::string(buf, n);
}

std::string LocalStamp(SysNanos t, char date_sep) {
  time_t secs = chr::floor<chr::seconds>(t).time_since_epoch().count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900, date_sep, tm.tm_mon + 1,
                        date_sep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n);
}

namespace {

// Writes v / 10^prec with up to `prec` fraction digits, trailing zeros dropped.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  // Filling from the right keeps leading zeros: v = 1005 with prec 3 leaves frac 5, digits 005 and
  // the text 1.005.
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[i] = char('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string DurationText(chr::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude has no
  // signed counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (neg) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    AppendFrac(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    AppendFrac(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000, frac = u % 1000000000;
    uint64_t hours = secs / 3600, mins = (secs / 60) % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes are written once hours are, even when 0: 3605 s gives 1h0m5s, while 60 s gives 1m0s.
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    AppendFrac(out, (secs % 60) * 1000000000 + frac, 9);
    out += "s";
  }
  return out;
}

}  // namespace orvex::timefmt
