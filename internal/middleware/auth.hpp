#pragma once
#include <cstdint>
#include <optional>

#include "pkg/web/context.hpp"

namespace orvex::middleware {
// Requires a valid bearer token; sets "user_id" (uint64_t), "username" and "token" (std::string).
web::Step AuthMiddleware();
// Lets only user 1 through.
web::Step AdminMiddleware();
// The authenticated user's ID, or nullopt when "user_id" is not set.
std::optional<uint64_t> GetUserID(const web::Context& c);
}  // namespace orvex::middleware
