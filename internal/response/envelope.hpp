#pragma once
// The answer envelope every API answer uses: "code" (the HTTP status) and "message", to which
// a caller adds "data", "error" or "retry_after" where its answer has one.
#include <string_view>

#include "pkg/json/value.hpp"

namespace orvex::response {

inline json::Object Envelope(int code, std::string_view message) {
  return json::Object{{"code", code}, {"message", message}};
}

}  // namespace orvex::response
