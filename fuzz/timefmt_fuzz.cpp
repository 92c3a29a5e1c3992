// Time texts for any instant, offset and duration, and zone lookup by arbitrary names.
// Checks: the RFC 3339 form of an in-range time has its fixed shape and a duration text is
// never empty; out-of-range instants must not overflow (UBSan reports it).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/timefmt/timefmt.hpp"

namespace {

using namespace orvex::timefmt;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "timefmt invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  int64_t ns, off;
  std::memcpy(&ns, data, 8);
  std::memcpy(&off, data + 8, 8);
  std::string_view name(reinterpret_cast<const char*>(data) + 16, size - 16);

  std::string d = DurationText(std::chrono::nanoseconds(ns));
  if (d.empty()) Fail("empty duration text", "");

  // Instants of the years 1678..2261 (what nanoseconds since 1970 can hold) with offsets
  // of at most a day, as zones give them.
  SysNanos tp{std::chrono::nanoseconds(ns)};
  Time t{tp, std::chrono::seconds(off % 86400)};
  if (t.IsZero()) return 0;
  if (ns > INT64_MIN + 2 * 86400LL * 1'000'000'000 && ns < INT64_MAX - 2 * 86400LL * 1'000'000'000) {
    std::string s = RFC3339(t);
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
      Fail("RFC 3339 shape", s);
    (void)DateTime(t);
    (void)LocalStamp(tp, '/');
    (void)Time::In(tp, Zone::UTC());
    if (name.size() < 64) {
      if (auto z = Zone::Load(name)) (void)Time::In(tp, *z);
    }
  }
  return 0;
}
