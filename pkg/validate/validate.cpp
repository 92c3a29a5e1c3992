/*
 * Runs declared rule lists against field values and collects failure lines. Text and Int hand
 * EachRule a callback that returns false at the first broken rule, which ends that field but not
 * the record, so later fields still add their lines. Fail appends to the shared text, and Result
 * turns what has gathered into a status once the fields have been checked.
 */
#include "pkg/validate/validate.hpp"

#include <fmt/format.h>

#include <charconv>

#include "pkg/text/utf8.hpp"

namespace orvex::validate {

namespace {

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: an empty string, trailing characters as in "3x" and a value
  // beyond int64_t all give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Rule {
  std::string_view name;
  std::string_view param;
};

// Calls f(rule) for each rule of a list until f returns false.
template <class F>
void EachRule(std::string_view rules, F&& f) {
  while (!rules.empty()) {
    size_t comma = rules.find(',');
    // Without a comma, substr takes the rest of the list. "min=3,max=50" yields min with 3, then
    // max with 50; the pieces are views into the caller's text.
    std::string_view one = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    size_t eq = one.find('=');
    Rule r{one.substr(0, eq), eq == std::string_view::npos ? std::string_view() : one.substr(eq + 1)};
    if (!f(r)) return;
  }
}

// Calls f(word) for each space-separated word of a oneof list; true when one matched.
template <class F>
bool AnyWord(std::string_view words, F&& f) {
  while (!words.empty()) {
    size_t sp = words.find(' ');
    std::string_view w = words.substr(0, sp);
    words = sp == std::string_view::npos ? std::string_view() : words.substr(sp + 1);
    // Skipping empty words tolerates doubled spaces, and it means an empty value matches no oneof
    // list.
    if (!w.empty() && f(w)) return true;
  }
  return false;
}

}  // namespace

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = text::UTF8Len(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

void Validator::Fail(std::string_view field, std::string_view rule) {
  if (!lines_.empty()) lines_ += '\n';
  std::string path = record_.empty() ? std::string(field) : fmt::format("{}.{}", record_, field);
  lines_ += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, field, rule);
}

Validator& Validator::Text(std::string_view field, std::string_view value, std::string_view rules) {
  EachRule(rules, [&](const Rule& r) {
    bool ok = true;
    if (r.name == "required") {
      ok = !value.empty();
    } else if (r.name == "min" || r.name == "max") {
      auto bound = ParseInt(r.param);
      if (!bound) {
        // A bound that is not a number is a mistake in the declaration, not in the value, so it is
        // kept apart from the failure lines.
        misdeclared_ = fmt::format("{}={}", r.name, r.param);
        return false;
      }
      auto n = static_cast<int64_t>(RuneCount(value));
      ok = r.name == "min" ? n >= *bound : n <= *bound;
    } else if (r.name == "oneof") {
      ok = AnyWord(r.param, [&](std::string_view w) { return w == value; });
    } else {
      misdeclared_ = std::string(r.name);
      return false;
    }
    if (!ok) Fail(field, r.name);
    return ok;
  });
  return *this;
}

Validator& Validator::Int(std::string_view field, const std::optional<int64_t>& value, std::string_view rules) {
  EachRule(rules, [&](const Rule& r) {
    bool ok = true;
    if (r.name == "required") {
      ok = value.has_value();
    } else if (!value) {
      // Returning true moves on to the next rule, so a "required" placed later in the list is
      // still checked.
      return true;
    } else if (r.name == "min" || r.name == "max") {
      auto bound = ParseInt(r.param);
      if (!bound) {
        misdeclared_ = fmt::format("{}={}", r.name, r.param);
        return false;
      }
      ok = r.name == "min" ? *value >= *bound : *value <= *bound;
    } else if (r.name == "oneof") {
      // value is present here, so a listed word that is not a number parses to nullopt and cannot
      // match.
      ok = AnyWord(r.param, [&](std::string_view w) { return ParseInt(w) == value; });
    } else {
      misdeclared_ = std::string(r.name);
      return false;
    }
    if (!ok) Fail(field, r.name);
    return ok;
  });
  return *this;
}

errors::Status Validator::Result() const {
  // A faulty declaration takes precedence: its message replaces any failure lines already
  // gathered.
  if (!misdeclared_.empty()) return errors::Fail(fmt::format("validate: unknown rule '{}'", misdeclared_));
  if (lines_.empty()) return {};
  return errors::Fail(lines_);
}

}  // namespace orvex::validate
