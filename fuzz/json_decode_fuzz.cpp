// The request-body decoder: one value from the front of arbitrary bytes, the record field
// matching and the map form. Beyond "no crash", checks what callers rely on: decoded strings
// are valid UTF-8, a decoded value survives a write/read round trip, the map holds no integers,
// every failure text is one of the decoder's own forms (never a raw parser message), a number
// out of range is one that is not zero, and only a float field makes a record refuse one.
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/utf8.hpp"
#include "pkg/json/decode.hpp"

namespace js = boost::json;
using orvex::json::DecodeMap;
using orvex::json::DecodeRecord;
using orvex::json::DecodeValue;

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json_decode invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void CheckStrings(const js::value& v, bool numbers_allowed_as_int) {
  switch (v.kind()) {
    case js::kind::string:
      if (!fuzz::IsValidUtf8(v.get_string())) Fail("invalid UTF-8 in a decoded string", v.get_string());
      break;
    case js::kind::int64:
    case js::kind::uint64:
      if (!numbers_allowed_as_int) Fail("integer in a decoded map", js::serialize(v));
      break;
    case js::kind::array:
      for (const auto& e : v.get_array()) CheckStrings(e, numbers_allowed_as_int);
      break;
    case js::kind::object:
      for (const auto& m : v.get_object()) {
        if (!fuzz::IsValidUtf8(m.key())) Fail("invalid UTF-8 in a decoded key", m.key());
        CheckStrings(m.value(), numbers_allowed_as_int);
      }
      break;
    default:
      break;
  }
}

// Equal values, except that doubles may differ by a few units in the last place: Boost.JSON
// 1.81 reads some long decimal literals one unit off (its precise mode came later).
bool SameValue(const js::value& a, const js::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 4 * std::fabs(std::nextafter(x, y) - x);
  }
  if (a.kind() != b.kind()) return a == b;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!SameValue(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const js::value* o = y.if_contains(m.key());
      if (o == nullptr || !SameValue(m.value(), *o)) return false;
    }
    return true;
  }
  return a == b;
}

bool Finite(const js::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!Finite(e)) return false;
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object())
      if (!Finite(m.value())) return false;
  }
  return true;
}

// The decoder's failure forms; anything else is a parser text leaking to the client.
void CheckMessage(const std::string& msg) {
  if (msg == "EOF" || msg == "unexpected EOF") return;
  if (msg.starts_with("json: invalid ") && msg.find(" at offset ") != std::string::npos) return;
  if (msg.starts_with("json: nesting deeper than ")) return;
  if (msg.starts_with("json: number out of range at offset ")) return;
  if (msg.starts_with("json: cannot unmarshal ")) return;
  Fail("unexpected failure text", msg);
}

constexpr std::string_view kOutOfRange = "json: number out of range at offset ";

bool IsOutOfRange(const std::string& msg) { return msg.starts_with(kOutOfRange); }

// An out-of-range offset names a number literal with a digit other than 0 before its exponent: a
// zero is a zero whatever its exponent.
void CheckOutOfRange(std::string_view body, const std::string& msg) {
  if (!IsOutOfRange(msg)) return;
  size_t at = std::strtoull(msg.c_str() + kOutOfRange.size(), nullptr, 10);
  if (at < body.size() && body[at] == '-') ++at;
  bool nonzero = false;
  for (; at < body.size() && ((body[at] >= '0' && body[at] <= '9') || body[at] == '.'); ++at)
    nonzero = nonzero || (body[at] >= '1' && body[at] <= '9');
  if (!nonzero) Fail("out of range names no number beyond a float", msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto v = DecodeValue(body);
  if (v) CheckStrings(*v, true);
  if (v && Finite(*v)) {
    // Valid UTF-8 everywhere, so the serialised form must read back as the same value
    // (Boost.JSON writes infinities as "Infinity", which is not JSON, so those are left out).
    std::string again = js::serialize(*v);
    auto w = DecodeValue(again);
    if (!w) Fail("serialised value does not decode", again + " -> " + w.error().Message());
    if (!SameValue(*w, *v)) Fail("round trip changed the value", again);
  }
  if (!v) {
    CheckMessage(v.error().Message());
    CheckOutOfRange(body, v.error().Message());
  }
  // A number out of range is all the value decoder refused: a record skips it where it is not kept.
  const bool only_range = !v && IsOutOfRange(v.error().Message());

  // The registration record (text fields) plus an integer field, as the handlers declare them.
  std::string name, password;
  std::optional<int64_t> status;
  auto st = DecodeRecord(body, "UserRegisterRequest",
                         {orvex::json::TextField("name", &name), orvex::json::TextField("password", &password),
                          orvex::json::IntField("status", &status)});
  if (!v && !only_range && st) Fail("record decoded from a body the value decoder refused", body);
  if (!st) {
    CheckMessage(st.error().Message());
    // No field keeps a float: a number beyond one is skipped or of the wrong kind.
    if (IsOutOfRange(st.error().Message())) Fail("record without a float field refused a number's range", body);
    if (!v && !only_range && st.error().Message() != v.error().Message())
      Fail("record and value decoders disagree", body);
  } else {
    if (!fuzz::IsValidUtf8(name) || !fuzz::IsValidUtf8(password)) Fail("invalid UTF-8 in a field", name + password);
  }
  // A record without a name (messages only differ), with a float field: the only one that keeps
  // a number beyond a float, so only there may it be out of range.
  std::string any;
  std::optional<double> number;
  auto fl = DecodeRecord(body, "", {orvex::json::TextField("name", &any), orvex::json::FloatField("f", &number)});
  if (!fl) {
    CheckMessage(fl.error().Message());
    CheckOutOfRange(body, fl.error().Message());
    if (IsOutOfRange(fl.error().Message()) && !only_range) Fail("float field out of range, value not", body);
  } else if (number && !std::isfinite(*number)) {
    Fail("float field holds a number beyond a float", body);
  }

  auto m = DecodeMap(body);
  if (m) {
    if (!v) Fail("map decoded from a body the value decoder refused", body);
    for (const auto& [k, e] : *m) {
      if (!fuzz::IsValidUtf8(k)) Fail("invalid UTF-8 in a map key", k);
      CheckStrings(e, false);
    }
  } else {
    CheckMessage(m.error().Message());
    CheckOutOfRange(body, m.error().Message());
  }
  return 0;
}
