#pragma once
// Declared field rules and their failure lines:
// "Key: '<path>' Error:Field validation for '<field>' failed on the '<rule>' tag".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace orvex::validate {

// Checks the fields of one record in declaration order. Rules are written as a comma-separated
// list tried in order ("required,min=3,max=50", "required,oneof=0 1"); only the first rule a
// field breaks is reported. Paths are "<record>.<field>", or the field alone when the record has
// no name.
class Validator {
 public:
  explicit Validator(std::string_view record) : record_(record) {}

  // required: not empty; min/max: length in code points (an invalid byte counts as one);
  // oneof: equal to one of the space-separated words.
  Validator& Text(std::string_view field, std::string_view value, std::string_view rules);
  // required: present (not null); min/max: numeric bounds; oneof: one of the listed numbers.
  // An absent value is checked by "required" only.
  Validator& Int(std::string_view field, const std::optional<int64_t>& value, std::string_view rules);

  // All failure lines joined by "\n" (no trailing line feed); success when none.
  errors::Status Result() const;

 private:
  void Fail(std::string_view field, std::string_view rule);
  std::string record_;
  std::string lines_;
  std::string misdeclared_;  // a rule this validator does not know: a programming error
};

// Code points of s; each byte that does not start a valid UTF-8 sequence counts as one.
size_t RuneCount(std::string_view s);

}  // namespace orvex::validate
