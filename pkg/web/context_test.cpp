/*
 * Covers a context from both sides: what a step can read and write, and what Reset and SplitTarget
 * do around it. The answer tests pass lambdas as steps to RunChain and examine the Response that
 * comes back, while request lookups are checked inside the step. The tests of typed keys and of
 * Reset hold a Context directly and prepare it through ContextLevers. Compile-time checks guard
 * that division: the build fails if Context itself offers one of the preparing operations.
 */
#include "pkg/web/context.hpp"

#include <gtest/gtest.h>

#include "pkg/web/context_levers.hpp"
#include "pkg/web/router.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::web {
namespace {

Response RunOne(Step handler, Request req = NewRequest("GET", "/")) {
  return RunChain({std::move(handler)}, std::move(req));
}

// A step sees the request and builds the answer; preparing the context, the chain, the
// parameters and the server's own answer are the server's and the router's alone.
template <class C>
concept StepCanPrepare = requires(C& c) {
  c.Reset(Request{}, nullptr);
};
// C has to be a template parameter: an invalid expression then makes the concept false, whereas
// the same expression written against Context directly would be a compile error.
template <class C>
concept StepCanTakeRequest = requires(C& c) {
  c.TakeRequest();
};
template <class C>
concept StepCanSetChain = requires(C& c, const Chain* chain) {
  c.SetChain(chain);
};
template <class C>
concept StepCanRewriteParams = requires(C& c) {
  c.MutableParams();
};
template <class C>
concept StepCanReplaceAnswer = requires(C& c) {
  c.MutableResp();
};
template <class C>
concept StepCanMoveThreads = requires(C& c) {
  c.SetOnServerThread(true);
};
template <class C>
concept StepCanSetRoutePath = requires(C& c) {
  c.SetRoutePath("/");
};
// Reset is a private member, so its check fails on access; the other names are not members of
// Context at all.
static_assert(!StepCanPrepare<Context> && !StepCanTakeRequest<Context> && !StepCanSetChain<Context> &&
              !StepCanRewriteParams<Context> && !StepCanReplaceAnswer<Context> && !StepCanMoveThreads<Context> &&
              !StepCanSetRoutePath<Context>);

TEST(ContextJSONTest, EnvelopeRendering) {
  Response resp = RunOne([](Context& c) -> Task<void> {
    c.JSON(400, json::Object{{"message", "<b>& 请求参数错误"}, {"code", 400}, {"error", "a\"b\n"}});
    co_return;
  });
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, R"({"code":400,"error":"a\"b\n","message":"\u003cb\u003e\u0026 请求参数错误"})");
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.headers[0].name, "Content-Type");
  EXPECT_EQ(resp.headers[0].value, "application/json; charset=utf-8");
}

TEST(ContextJSONTest, KeepsAContentTypeSetEarlier) {
  Response resp = RunOne([](Context& c) -> Task<void> {
    // Stored as "Content-Type", which StartAnswer then finds non-empty, so JSON adds no second
    // header.
    c.SetHeader("content-type", "application/problem+json");
    c.JSON(200, json::Object{});
    co_return;
  });
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.headers[0].value, "application/problem+json");
  EXPECT_EQ(resp.body, "{}");
}

TEST(ContextJSONTest, SecondWriteIsIgnored) {
  Response resp = RunOne([](Context& c) -> Task<void> {
    c.JSON(201, json::Object{{"a", 1}});
    c.JSON(500, json::Object{{"b", 2}});
    // The SetStatus inside it does nothing now that the answer is written, so 201 stands, though
    // the chain is aborted all the same.
    c.AbortWithStatus(503);
    c.SetStatus(418);
    co_return;
  });
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, R"({"a":1})");
}

TEST(ContextJSONTest, NoBodyForStatusesWithoutOne) {
  // 101 stands for the 1xx range. StartAnswer returns false for these, so JSON commits the status
  // and leaves the body empty.
  for (int status : {204, 304, 101}) {
    Response resp = RunOne([status](Context& c) -> Task<void> {
      c.JSON(status, json::Object{{"a", 1}});
      co_return;
    });
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(resp.body, "") << status;
  }
}

TEST(ContextTest, AbortWithStatusCommitsHeadersWithEmptyBodyAndStopsTheChain) {
  bool later_ran = false;
  Response resp = RunChain({[](Context& c) -> Task<void> {
                              c.SetHeader("X-Request-ID", "abc");
                              c.AbortWithStatus(401);
                              co_return;
                            },
                            [&later_ran](Context& c) -> Task<void> {
                              later_ran = true;
                              co_return;
                            }},
                           NewRequest("GET", "/"));
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(resp.written);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, "");
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.headers[0].name, "X-Request-Id");
}

TEST(HeaderTest, CanonicalNames) {
  // Letters after the first in each part are lowered, so "RateLimit" loses its inner capital. In
  // "1a" the digit takes the capital's place and the letter stays small.
  const std::pair<const char*, const char*> cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"X-RateLimit-Limit", "X-Ratelimit-Limit"},
      {"CONTENT-TYPE", "Content-Type"},
      {"access-control-allow-origin", "Access-Control-Allow-Origin"},
      {"x--y", "X--Y"},
      {"1a-b2", "1a-B2"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HeaderTest, SetReplacesAddAppendsEmptyRemoves) {
  Response resp = RunOne([](Context& c) -> Task<void> {
    // Six calls leave three headers: the two Vary values stay apart, the second X-A overwrites the
    // first in place, and the empty value takes X-Gone out again.
    c.AddHeader("vary", "Origin");
    c.AddHeader("Vary", "Accept");
    c.SetHeader("X-A", "1");
    c.SetHeader("x-a", "2");
    c.SetHeader("X-Gone", "x");
    c.SetHeader("x-gone", "");
    EXPECT_EQ(c.ResponseHeader("X-A"), "2");
    co_return;
  });
  ASSERT_EQ(resp.headers.size(), 3u);
  EXPECT_EQ(resp.headers[0].name, "Vary");
  EXPECT_EQ(resp.headers[0].value, "Origin");
  EXPECT_EQ(resp.headers[1].value, "Accept");
  EXPECT_EQ(resp.headers[2].name, "X-A");
  EXPECT_EQ(resp.headers[2].value, "2");
}

TEST(RequestTest, HeadersQueryAndStore) {
  // The odd pairs pin the rules of Query: "a" repeats and the first wins; "semi" holds a ";" and
  // "bad" a broken escape, so both count as not given; "c=" and "flag" are given but empty.
  Request req = NewRequest("GET", "/p?a=1&b=x+y%21&a=2&c=&semi=1;2&bad=%zz&=empty&flag",
                           {{"authorization", "Bearer t"}, {"X-Dup", "first"}, {"x-dup", "second"}});
  RunChain({[](Context& c) -> Task<void> {
             EXPECT_EQ(c.Header("Authorization"), "Bearer t");
             EXPECT_EQ(c.Header("X-DUP"), "first");
             EXPECT_EQ(c.Header("Missing"), "");
             EXPECT_FALSE(c.HasHeader("Missing"));
             EXPECT_EQ(c.Query("a"), "1");
             EXPECT_EQ(c.Query("b"), "x y!");
             EXPECT_EQ(c.Query("c"), "");
             EXPECT_EQ(c.Query("flag"), "");
             EXPECT_EQ(c.Query(""), "empty");
             EXPECT_EQ(c.Query("semi"), std::nullopt);
             EXPECT_EQ(c.Query("bad"), std::nullopt);
             EXPECT_EQ(c.Query("zzz"), std::nullopt);
             c.Set("user_id", uint64_t{7});
             // Replaces the first value instead of adding an entry. The any_cast below needs the
             // exact stored type, hence the explicit uint64_t.
             c.Set("user_id", uint64_t{9});
             const std::any* v = c.Get("user_id");
             EXPECT_TRUE(v && std::any_cast<uint64_t>(*v) == 9);
             EXPECT_EQ(c.Get("username"), nullptr);
             co_return;
           }},
           std::move(req));
}

TEST(RequestTest, TypedKeysReadOnlyTheirOwnType) {
  constexpr Key<uint64_t> kID{"user_id"};
  constexpr Key<std::string> kName{"user_id"};  // same name, another type
  Context c;
  ContextLevers::Reset(c, NewRequest("GET", "/"), nullptr);
  EXPECT_EQ(c.Value(kID), nullptr);
  c.Set(kID, uint64_t{7});
  ASSERT_NE(c.Value(kID), nullptr);
  EXPECT_EQ(*c.Value(kID), 7u);
  EXPECT_EQ(c.Value(kName), nullptr);
  // A Key does not reserve its name: the int replaces the uint64_t, and the pointer form of
  // any_cast then returns null rather than throwing.
  c.Set("user_id", 7);  // an int under the name is not the key's value
  EXPECT_EQ(c.Value(kID), nullptr);
}

TEST(RequestTest, ResetClearsEverythingOfThePreviousRequest) {
  Context c;
  ContextLevers::Reset(c, NewRequest("GET", "/a"), nullptr);
  // These calls leave the context written, aborted and at status 500, with a store entry, an
  // error, headers and a path parameter, so that a field Reset missed would show below.
  c.Set("k", 1);
  c.Error("e");
  c.SetHeader("X", "1");
  c.JSON(500, json::Object{});
  c.Abort();
  ContextLevers::MutableParams(c).emplace_back("id", "1");
  ContextLevers::Reset(c, NewRequest("GET", "/b"), nullptr);
  EXPECT_EQ(c.Path(), "/b");
  EXPECT_EQ(c.Get("k"), nullptr);
  EXPECT_TRUE(c.Errors().empty());
  EXPECT_TRUE(c.Resp().headers.empty());
  EXPECT_FALSE(c.Written());
  EXPECT_FALSE(c.IsAborted());
  EXPECT_EQ(c.Status(), 200);
  EXPECT_EQ(c.Param("id"), "");
}

// path and query are compared for accepted targets only; the rejected rows leave them empty.
struct TargetCase {
  const char* method;
  const char* target;
  bool ok;
  const char* path;
  const char* query;
};

TEST(RequestTest, SplitTarget) {
  const TargetCase cases[] = {
      {"GET", "/api/user/%70rofile?a=%20", true, "/api/user/profile", "a=%20"},
      {"GET", "/a+b%2Fc", true, "/a+b/c", ""},
      {"GET", "/x?", true, "/x", ""},
      {"GET", "/%E4%BD%A0", true, "/\xE4\xBD\xA0", ""},
      {"GET", "http://example.com/h?q=1", true, "/h", "q=1"},
      {"OPTIONS", "*", true, "*", ""},
      {"CONNECT", "example.com:443", true, "", ""},
      {"GET", "/bad%zz", false, "", ""},
      {"GET", "/bad%4", false, "", ""},
      {"GET", "/nul%00ok", true, std::string_view("/nul\0ok", 7).data(), ""},
      {"GET", "relative", false, "", ""},
      {"GET", "", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Request req;
    // Must be set before the call: a bare authority such as "example.com:443" is accepted for
    // CONNECT and refused for other methods.
    req.method = tc.method;
    req.target = tc.target;
    ASSERT_EQ(SplitTarget(req), tc.ok);
    if (!tc.ok) continue;
    // The decoded path holds a NUL, at which a comparison with a const char* would stop after
    // "/nul". The expected string is therefore built with its length, 7.
    if (std::string_view(tc.target) == "/nul%00ok")
      EXPECT_EQ(req.path, std::string("/nul\0ok", 7));
    else
      EXPECT_EQ(req.path, tc.path);
    EXPECT_EQ(req.raw_query, tc.query);
  }
}

}  // namespace
}  // namespace orvex::web
