#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/auth/jwt.hpp"
#include "pkg/web/context.hpp"

namespace orvex::session {
class Revocations;
}

namespace orvex::middleware {
// Set by AuthMiddleware; only kUserID is read by other steps (through GetUserID).
inline constexpr web::Key<uint64_t> kUserID{"user_id"};
inline constexpr web::Key<std::string> kUsername{"username"};
inline constexpr web::Key<std::string> kToken{"token"};

// Requires a valid bearer token; sets kUserID, kUsername and kToken. Verifies with the signer
// (never null).
web::Step AuthMiddleware(std::shared_ptr<const auth::Signer> signer);
// The same with auth::CurrentSigner(): the process-wide configuration as it is at this call.
web::Step AuthMiddleware();
// The same, refusing tokens that a revocation ended ("无效的令牌: token has been revoked"); 500
// "内部服务器错误" when that can't be checked.
web::Step AuthMiddleware(std::shared_ptr<const auth::Signer> signer, std::shared_ptr<session::Revocations> revocations);
// Lets only user 1 through.
web::Step AdminMiddleware();
// The authenticated user's ID, or nullopt when "user_id" is not set.
std::optional<uint64_t> GetUserID(const web::Context& c);
}  // namespace orvex::middleware
