#pragma once
// JSON values for answers. Objects (key/value maps) render with keys sorted by byte value;
// Records render their members in declared order. Encoding is compact, no trailing newline.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // std::string orders by unsigned byte
using Record = std::vector<std::pair<std::string, Value>>;
// Text that is already encoded JSON, written as is.
struct Raw {
  std::string text;
};

class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object, Record, Raw>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned u) : v_(uint64_t(u)) {}
  Value(unsigned long u) : v_(uint64_t(u)) {}
  Value(unsigned long long u) : v_(uint64_t(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Record r) : v_(std::move(r)) {}
  Value(Raw r) : v_(std::move(r)) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Appends s as a JSON string: quote, backslash and controls escaped (\b \f \n \r \t, else
// \u00xx), "<" ">" "&" as \u003c \u003e \u0026, U+2028/2029 escaped, invalid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
void Append(std::string& out, const Value& v);
std::string Encode(const Value& v);

}  // namespace orvex::json
