#pragma once
// Request-body decoding: exactly one JSON value read from the front of a body (trailing bytes
// ignored), filled into a declared record or into a key/value map.
#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace orvex::json {

// Reads one JSON value from the start of body. Empty or white-space-only → "EOF"; a body that
// ends inside the value → "unexpected EOF"; other faults name the offending character, its
// offset and what was expected. Invalid UTF-8 in strings (keys included) becomes U+FFFD. A
// number beyond a 64-bit float (1e999) anywhere in the value fails with "json: number out of
// range at offset N"; a zero with any exponent (0e999) is a zero.
errors::Result<boost::json::value> DecodeValue(std::string_view body);

// One declared member of a record: its JSON name and where the decoded value goes.
struct Field {
  enum class Kind { kText, kInt, kFloat };
  std::string_view json_name;
  Kind kind;
  std::string* text = nullptr;
  std::optional<int64_t>* integer = nullptr;
  std::optional<double>* number = nullptr;
};
inline Field TextField(std::string_view json_name, std::string* out) {
  return Field{json_name, Field::Kind::kText, out, nullptr};
}
inline Field IntField(std::string_view json_name, std::optional<int64_t>* out) {
  return Field{json_name, Field::Kind::kInt, nullptr, out};
}
inline Field FloatField(std::string_view json_name, std::optional<double>* out) {
  return Field{json_name, Field::Kind::kFloat, nullptr, nullptr, out};
}

// Decodes body into the fields of a record named `record` ("" for a record without a name;
// the name only appears in messages). The body must be an object or null. Members match by
// exact name first, by name ignoring letter case otherwise; unknown members are ignored; the
// last of duplicate members wins; null leaves a field unset. A value of the wrong kind fails with
// "json: cannot unmarshal <kind> into field <record>.<member> of type <string|int|float>",
// whatever the size of a number. Only a float field keeps a number beyond a 64-bit float, so only
// there is it "json: number out of range at offset N"; in an unknown member it is skipped.
errors::Status DecodeRecord(std::string_view body, std::string_view record, std::initializer_list<Field> fields);

// Decodes body into a key/value map: an object (one entry per member, last duplicate wins) or
// null (empty map). Numbers, at any depth, become floating-point values, so a number beyond a
// 64-bit float anywhere in the object is out of range.
errors::Result<std::map<std::string, boost::json::value>> DecodeMap(std::string_view body);

// The kind word used in messages: "string", "number", "bool", "array", "object" or "null".
std::string_view KindName(const boost::json::value& v);

}  // namespace orvex::json
