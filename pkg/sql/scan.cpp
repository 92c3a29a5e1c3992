#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include "pkg/sql/sql.hpp"

namespace orvex::sql {

namespace {

// The conversions Scan makes, one per kind of field; the value's own type (and NULL) is taken
// as it is before these are asked.
template <class I>
requires std::is_integral_v<I> errors::Status Convert(const Value& v, I& out) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (!std::in_range<I>(*i)) return errors::Fail("value " + std::to_string(*i) + " is negative");
    out = I(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    if (!std::in_range<I>(*u)) return errors::Fail("value " + std::to_string(*u) + " overflows a signed integer");
    out = I(*u);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    I x = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), x);
    if (ec != std::errc{} || p != s->data() + s->size()) return errors::Fail("cannot read text as an integer");
    out = x;
  } else {
    return errors::Fail("cannot read this value as an integer");
  }
  return {};
}

errors::Status Convert(const Value& v, std::string& out) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = std::to_string(*u);
  } else if (auto* t = std::get_if<timefmt::Time>(&v)) {
    out = timefmt::RFC3339(*t);
  } else {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(v));
    out.assign(buf, p);
  }
  return {};
}

errors::Status Convert(const Value& v, timefmt::Time&) {
  // Without parseTime the driver hands date-times over as text.
  if (std::holds_alternative<std::string>(v)) {
    return errors::Fail("unsupported conversion from text to a time value (is parseTime enabled?)");
  }
  return errors::Fail("unsupported conversion to a time value");
}

// NULL gives the zero value, a value of the field's own type is copied, anything else converted.
template <class T>
errors::Status ScanInto(const Value& v, T& out) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out = T{};
  } else if (auto* same = std::get_if<T>(&v)) {
    out = *same;
  } else {
    return Convert(v, out);
  }
  return {};
}

}  // namespace

int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return int(i);
  }
  return -1;
}

errors::Status Scan(const Value& v, int64_t& out) { return ScanInto(v, out); }
errors::Status Scan(const Value& v, uint64_t& out) { return ScanInto(v, out); }
errors::Status Scan(const Value& v, std::string& out) { return ScanInto(v, out); }
errors::Status Scan(const Value& v, timefmt::Time& out) { return ScanInto(v, out); }

}  // namespace orvex::sql
