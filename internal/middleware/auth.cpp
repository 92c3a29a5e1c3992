#include "internal/middleware/auth.hpp"

#include <string>

#include "pkg/auth/jwt.hpp"
#include "pkg/json/value.hpp"

namespace orvex::middleware {
namespace {

// Guard answers carry only "code" and "message".
void Refuse(web::Context& c, int status, std::string message) {
  c.AbortWithStatusJSON(status, json::Object{{"code", status}, {"message", std::move(message)}});
}

}  // namespace

web::Step AuthMiddleware() {
  return [](web::Context& c) -> web::Task<void> {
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
    auto claims = auth::ValidateToken(*token);
    if (!claims) {
      Refuse(c, 401, "无效的令牌: " + claims.error().Message());
      co_return;
    }
    c.Set("user_id", claims->UserID);
    c.Set("username", claims->Username);
    c.Set("token", std::move(*token));
    co_await c.Next();
  };
}

web::Step AdminMiddleware() {
  return [](web::Context& c) -> web::Task<void> {
    auto id = GetUserID(c);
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
  const std::any* v = c.Get("user_id");
  if (v == nullptr) return std::nullopt;
  if (const auto* id = std::any_cast<uint64_t>(v)) return *id;
  return std::nullopt;
}

}  // namespace orvex::middleware
