/*
 * Guards that decide whether a request reaches the next step of its chain. authStep takes the
 * token from the Authorization header, validates it, checks for revocation when that is on, and
 * only then stores the caller's values and continues. AdminMiddleware judges by the stored ID, so
 * it belongs after AuthMiddleware in the chain. A refusal writes its answer through Refuse and
 * returns without calling Next.
 */
#include "internal/middleware/auth.hpp"

#include <string>

#include "internal/response/envelope.hpp"
#include "internal/session/session.hpp"
#include "pkg/auth/jwt.hpp"
#include "pkg/json/value.hpp"

namespace orvex::middleware {
namespace {

// Guard answers carry only "code" and "message".
void Refuse(web::Context& c, int status, std::string message) {
  // The status is used twice: as the HTTP status and as the envelope's "code".
  c.AbortWithStatusJSON(status, response::Envelope(status, message));
}

// revocations null: revocation is off.
web::Task<void> authStep(const auth::Signer& signer, session::Revocations* revocations, web::Context& c) {
  const std::string header(c.Header("Authorization"));
  if (header.empty()) {
    Refuse(c, 401, "缺少授权头");
    co_return;
  }
  auto token = auth::ExtractTokenFromHeader(header);
  if (!token) {
    Refuse(c, 401, "无效的授权头格式");
    co_return;
  }
  auto claims = signer.Validate(*token);
  if (!claims) {
    Refuse(c, 401, "无效的令牌: " + claims.error().Message());
    co_return;
  }
  if (revocations != nullptr) {
    const uint64_t generation = claims->Generation.value_or(0);
    // Two layers: !revoked below means the check itself failed, *revoked is its answer. A cached
    // answer avoids the co_await.
    errors::Result<bool> revoked = false;
    if (auto hit = revocations->RevokedCached(claims->UserID, generation))
      revoked = *hit;
    else
      revoked = co_await revocations->Revoked(claims->UserID, generation, c.OnServerThread());
    if (!revoked) {
      // Never let a token pass unchecked.
      Refuse(c, 500, "内部服务器错误");
      co_return;
    }
    if (*revoked) {
      Refuse(c, 401, "无效的令牌: token has been revoked");
      co_return;
    }
  }
  // Stored only after the checks above have passed, so a refused request gets no user ID from this
  // guard.
  c.Set(kUserID, claims->UserID);
  c.Set(kUsername, std::move(claims->Username));
  c.Set(kToken, std::move(*token));
  co_await c.Next();
}

}  // namespace

web::Step AuthMiddleware() { return AuthMiddleware(auth::CurrentSigner()); }

web::Step AuthMiddleware(std::shared_ptr<const auth::Signer> signer) {
  // The lambda is no coroutine: it returns authStep's task, which refers to *signer, so the step
  // owning the pointer must stay alive until that task ends.
  return [signer = std::move(signer)](web::Context& c) { return authStep(*signer, nullptr, c); };
}

web::Step AuthMiddleware(std::shared_ptr<const auth::Signer> signer,
                         std::shared_ptr<session::Revocations> revocations) {
  return [signer = std::move(signer), r = std::move(revocations)](web::Context& c) {
    return authStep(*signer, r.get(), c);
  };
}

web::Step AdminMiddleware() {
  return [](web::Context& c) -> web::Task<void> {
    auto id = GetUserID(c);
    // Tests for presence, not for zero: a stored ID of 0 goes on to the 403 below.
    if (!id) {
      Refuse(c, 401, "未认证");
      co_return;
    }
    if (*id != 1) {
      Refuse(c, 403, "权限不足");
      co_return;
    }
    co_await c.Next();
  };
}

// A "user_id" of any other type counts as not set: only AuthMiddleware writes the key.
std::optional<uint64_t> GetUserID(const web::Context& c) {
  if (const uint64_t* id = c.Value(kUserID)) return *id;
  return std::nullopt;
}

}  // namespace orvex::middleware
