/*
 * Turns HTTP requests into calls of the user service and writes the outcome as a JSON envelope. A
 * handler first gets its input, from the body, the query, the path or the user id that the
 * authentication step left in the context, and answers at once when that input is refused, so the
 * service is not called with it. Otherwise it awaits the service and writes one answer for success
 * or failure. Bodies are read in two stages, JSON shape first and field rules second. The handler
 * keeps no state of its own beyond the shared service.
 */
#include "internal/handler/user_handler.hpp"

#include <limits>

#include "internal/middleware/auth.hpp"
#include "internal/response/envelope.hpp"
#include "internal/session/session.hpp"
#include "pkg/json/decode.hpp"
#include "pkg/json/value.hpp"
#include "pkg/validate/validate.hpp"

namespace orvex::handler {

namespace {

constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kMaxLimit = 100;
constexpr uint64_t kMaxUserID = 4294967295u;  // the `id` column is 32 bits wide

constexpr std::string_view kBadBody = "请求参数错误";

// The same code goes into the HTTP status and the body, so the two cannot disagree.
void Answer(web::Context& c, int code, std::string_view message) { c.JSON(code, response::Envelope(code, message)); }

void AnswerData(web::Context& c, std::string_view message, json::Value data) {
  auto answer = response::Envelope(200, message);
  answer.emplace("data", std::move(data));
  c.JSON(200, answer);
}

// The message is fixed and the decoder's own text goes under "error"; a service error has its text
// as the message and no such member.
void AnswerBadBody(web::Context& c, const errors::Error& err) {
  auto answer = response::Envelope(400, kBadBody);
  answer.emplace("error", err.Message());
  c.JSON(400, answer);
}

// A service error as its answer: status for the operation's own errors; where the session
// store could not answer, 500 "内部服务器错误"; a locked login, the limiter's 429.
void AnswerServiceError(web::Context& c, int status, const errors::Error& err) {
  // This test comes first because the caller's status, usually 400, would blame the client for a
  // store that is down. The cause is not sent.
  if (err.Is(session::ErrUnavailable())) {
    Answer(c, 500, "内部服务器错误");
    return;
  }
  if (auto seconds = service::LockedFor(err)) {
    auto answer = response::Envelope(429, "请求过于频繁，请稍后再试");
    answer.emplace("retry_after", *seconds);
    c.JSON(429, answer);
    return;
  }
  Answer(c, status, err.Message());
}

// The request bodies: JSON members, their rules, and (for messages) the record names.
errors::Status DecodeRegister(std::string_view body, model::UserRegisterRequest& req) {
  // A shape error returns before any rule is tried. An empty object has a valid shape, so it goes
  // on to the rules and is answered with both missing fields in one text.
  if (auto st = json::DecodeRecord(body, "UserRegisterRequest",
                                   {json::TextField("name", &req.Name), json::TextField("password", &req.Password)});
      !st) {
    return st;
  }
  return validate::Validator("UserRegisterRequest")
      .Text("Name", req.Name, model::kRegisterNameRules)
      .Text("Password", req.Password, model::kRegisterPasswordRules)
      .Result();
}

// Only presence is asked for here, not the registration's length rules, so a password that is too
// short reaches the service and gets the same answer as any wrong one.
errors::Status DecodeLogin(std::string_view body, model::UserLoginRequest& req) {
  if (auto st = json::DecodeRecord(body, "UserLoginRequest",
                                   {json::TextField("name", &req.Name), json::TextField("password", &req.Password)});
      !st) {
    return st;
  }
  return validate::Validator("UserLoginRequest")
      .Text("Name", req.Name, "required")
      .Text("Password", req.Password, "required")
      .Result();
}

struct PasswordChange {
  std::string OldPassword;
  std::string NewPassword;
};

// With an empty record name the messages read "Key: 'OldPassword'", without a prefix.
errors::Status DecodePasswordChange(std::string_view body, PasswordChange& req) {
  if (auto st = json::DecodeRecord(
          body, "",
          {json::TextField("old_password", &req.OldPassword), json::TextField("new_password", &req.NewPassword)});
      !st) {
    return st;
  }
  return validate::Validator("")
      .Text("OldPassword", req.OldPassword, "required")
      .Text("NewPassword", req.NewPassword, model::kNewPasswordRules)
      .Result();
}

// The optional keeps a missing or null status apart from 0, so "required" accepts 0. After success
// it holds 0 or 1, and the caller may dereference it.
errors::Status DecodeStatus(std::string_view body, std::optional<int64_t>& status) {
  if (auto st = json::DecodeRecord(body, "", {json::IntField("status", &status)}); !st) return st;
  return validate::Validator("").Int("Status", status, "required,oneof=0 1").Result();
}

// A profile change whose "name" is not text is refused here, so the service only ever sees a
// text name.
errors::Result<service::ProfileChanges> DecodeProfile(std::string_view body) {
  auto changes = json::DecodeMap(body);
  if (!changes) return changes;
  // A body without a name passes; a null name does not, because null is not text either.
  if (auto it = changes->find("name"); it != changes->end() && !it->second.is_string()) {
    return errors::Fail(std::string("json: cannot unmarshal ") + std::string(json::KindName(it->second)) +
                        " into field name of type string");
  }
  return changes;
}

}  // namespace

int64_t ParseQueryInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate towards the sign's end so that the int64 minimum is reachable.
  int64_t v = 0;
  bool saturated = false;
  for (char ch : s) {
    // Digits are still checked once the value is saturated, so a long number with a letter at its
    // end is 0 and not the maximum.
    if (ch < '0' || ch > '9') return 0;
    if (saturated) continue;
    int d = ch - '0';
    if (negative) {
      // The limit is tested before multiplying, as signed overflow is undefined. For
      // "-9223372036854775808" the last digit is 8 and the bound is -922337203685477580; v equals
      // it, so the minimum is reached exactly. With a last digit of 9 the bound is
      // -922337203685477579, v lies below it, and the result saturates.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
        v = std::numeric_limits<int64_t>::min();
        saturated = true;
      } else {
        v = v * 10 - d;
      }
    } else {
      // The same test at the upper end: after 922337203685477580 a 7 still fits and gives the
      // maximum, while an 8 saturates.
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
        v = std::numeric_limits<int64_t>::max();
        saturated = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  return v;
}

Paging PagingFrom(const std::optional<std::string>& page_text, const std::optional<std::string>& limit_text) {
  Paging p;
  // The default stands in only for a parameter that was not given. "?page=" is given but empty,
  // reads as 0 and is corrected below.
  p.page = ParseQueryInt(page_text.value_or("1"));
  p.limit = ParseQueryInt(limit_text.value_or("10"));
  if (p.page <= 0) p.page = 1;
  // A limit out of range falls back to the default, not to the nearest end: 101 gives 10, not 100.
  if (p.limit < 1 || p.limit > kMaxLimit) p.limit = kDefaultLimit;
  // page ≥ 1 and 1 ≤ limit ≤ 100, so only the upper end can be passed: saturate there.
  int64_t offset = 0;
  // Page 3 with limit 20 skips 2 * 20 = 40 rows. On overflow the builtin returns true, and the
  // largest offset stands for a page past the end.
  p.offset = __builtin_mul_overflow(p.page - 1, p.limit, &offset) ? std::numeric_limits<int64_t>::max() : offset;
  return p;
}

std::optional<uint64_t> ParseUserID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    // Checking after each digit keeps v within 32 bits before the next step, so v * 10 + 9 cannot
    // overflow 64 bits however long the text is.
    if (v > kMaxUserID) return std::nullopt;
  }
  return v;
}

std::shared_ptr<UserHandler> NewUserHandler(std::shared_ptr<service::UserService> svc) {
  return std::make_shared<UserHandler>(std::move(svc));
}

web::Task<void> UserHandler::Register(web::Context& c) {
  model::UserRegisterRequest req;
  if (auto st = DecodeRegister(c.Body(), req); !st) {
    AnswerBadBody(c, st.error());
    co_return;
  }
  // The request lives in the coroutine frame, so it stays valid while the service is suspended.
  auto res = co_await userService->Register(req);
  if (!res) {
    AnswerServiceError(c, 400, res.error());
    co_return;
  }
  AnswerData(c, "注册成功", res->ToJSON());
}

web::Task<void> UserHandler::Login(web::Context& c) {
  model::UserLoginRequest req;
  if (auto st = DecodeLogin(c.Body(), req); !st) {
    AnswerBadBody(c, st.error());
    co_return;
  }
  // Wrong credentials are a 400 here, not a 401; a locked login becomes the 429 of
  // AnswerServiceError.
  auto res = co_await userService->Login(req);
  if (!res) {
    AnswerServiceError(c, 400, res.error());
    co_return;
  }
  AnswerData(c, "登录成功", res->ToJSON());
}

web::Task<void> UserHandler::GetProfile(web::Context& c) {
  // The id comes from the context and never from the request's own fields, so callers reach only
  // their own account.
  auto id = middleware::GetUserID(c);
  if (!id) {
    Answer(c, 401, "未认证");
    co_return;
  }
  auto res = co_await userService->GetProfile(*id);
  if (!res) {
    // Any failure is a 500, including an account that was deleted after its token was issued.
    Answer(c, 500, res.error().Message());
    co_return;
  }
  AnswerData(c, "获取成功", res->ToJSON());
}

web::Task<void> UserHandler::UpdateProfile(web::Context& c) {
  auto id = middleware::GetUserID(c);
  if (!id) {
    Answer(c, 401, "未认证");
    co_return;
  }
  // The id is checked first, so a caller who is not signed in gets a 401 whatever the body holds.
  auto changes = DecodeProfile(c.Body());
  if (!changes) {
    AnswerBadBody(c, changes.error());
    co_return;
  }
  auto res = co_await userService->UpdateProfile(*id, std::move(*changes));
  if (!res) {
    Answer(c, 400, res.error().Message());
    co_return;
  }
  AnswerData(c, "更新成功", res->ToJSON());
}

web::Task<void> UserHandler::ChangePassword(web::Context& c) {
  auto id = middleware::GetUserID(c);
  if (!id) {
    Answer(c, 401, "未认证");
    co_return;
  }
  PasswordChange req;
  if (auto st = DecodePasswordChange(c.Body(), req); !st) {
    AnswerBadBody(c, st.error());
    co_return;
  }
  auto res = co_await userService->ChangePassword(*id, req.OldPassword, req.NewPassword);
  if (!res) {
    AnswerServiceError(c, 400, res.error());
    co_return;
  }
  Answer(c, 200, "密码修改成功");
}

web::Task<void> UserHandler::GetUserList(web::Context& c) {
  Paging p = PagingFrom(c.Query("page"), c.Query("limit"));
  auto res = co_await userService->GetUserList(p.offset, p.limit);
  if (!res) {
    Answer(c, 500, res.error().Message());
    co_return;
  }
  // With no rows this stays an empty array, so "users" is written as [] and not null.
  json::Array users;
  users.reserve(res->users.size());
  for (const auto& u : res->users) users.push_back(u.ToJSON());
  AnswerData(c, "获取成功",
             json::Record{{"pagination", json::Record{{"limit", p.limit}, {"page", p.page}, {"total", res->total}}},
                          {"users", std::move(users)}});
}

web::Task<void> UserHandler::DeleteUser(web::Context& c) {
  auto id = ParseUserID(c.Param("id"));
  if (!id) {
    Answer(c, 400, "无效的用户ID");
    co_return;
  }
  auto res = co_await userService->DeleteUser(*id);
  if (!res) {
    AnswerServiceError(c, 400, res.error());
    co_return;
  }
  Answer(c, 200, "删除成功");
}

web::Task<void> UserHandler::UpdateUserStatus(web::Context& c) {
  // The id is judged before the body; when both are bad, the answer is about the id.
  auto id = ParseUserID(c.Param("id"));
  if (!id) {
    Answer(c, 400, "无效的用户ID");
    co_return;
  }
  std::optional<int64_t> status;
  if (auto st = DecodeStatus(c.Body(), status); !st) {
    AnswerBadBody(c, st.error());
    co_return;
  }
  auto res = co_await userService->UpdateUserStatus(*id, *status);
  if (!res) {
    AnswerServiceError(c, 400, res.error());
    co_return;
  }
  Answer(c, 200, "状态更新成功");
}

web::Task<void> UserHandler::Logout(web::Context& c) {
  auto id = middleware::GetUserID(c);
  if (!id) {
    Answer(c, 401, "未认证");
    co_return;
  }
  auto res = co_await userService->Logout(*id);
  // The service's text is left out of the answer: the client gets a fixed message for every
  // failure.
  if (!res) {
    Answer(c, 500, "内部服务器错误");
    co_return;
  }
  Answer(c, 200, "登出成功");
}

}  // namespace orvex::handler
