/*
 * Checks name matching, the handler's answers, the directory search and the removal of the lockout
 * response, without a network: Get runs the handler on a request built in memory. The handler
 * loads its files once per process, so the Swagger fixture has to point the environment at its
 * directory before any request for a file. The directory tests change the environment and working
 * directory but send no requests, so they don't disturb what was loaded.
 */
#include "internal/handler/docs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pkg/web/testing.hpp"

namespace orvex::handler {
namespace {

namespace fs = std::filesystem;

// The odd rows fix the rule's edges: a name in the query beats the one in the path, text around a
// name is ignored ("xswagger-initializer.jsx"), and case or a missing letter means no match.
TEST(SwaggerName, LastRecognisedNameInTheRawTargetWins) {
  struct Case {
    const char* target;
    const char* name;
  } cases[] = {
      {"/swagger/index.html", "index.html"},
      {"/swagger/swagger-ui.js", "swagger-ui.js"},
      {"/swagger/swagger-ui.js.map", "swagger-ui.js.map"},
      {"/swagger/swagger-ui.css.map", "swagger-ui.css.map"},
      {"/swagger/swagger-ui-bundle.js", "swagger-ui-bundle.js"},
      {"/swagger/swagger-ui-standalone-preset.js.map", "swagger-ui-standalone-preset.js.map"},
      {"/swagger/favicon-32x32.png", "favicon-32x32.png"},
      {"/swagger/index.html?url=doc.json", "doc.json"},
      {"/swagger/doc.json/../index.css", "index.css"},
      {"/swagger/a/b/oauth2-redirect.html", "oauth2-redirect.html"},
      {"/swagger/xswagger-initializer.jsx", "swagger-initializer.js"},
      {"/swagger/", ""},
      {"/swagger/index.htm", ""},
      {"/swagger/INDEX.HTML", ""},
      {"/swagger/other.js", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(SwaggerName(tc.target), tc.name) << tc.target;
}

// A small bundle directory stands in for swagger-ui-dist; it is set before the first request,
// which loads the files once.
class Swagger : public ::testing::Test {
 protected:
  // The variable takes effect only while no installed bundle lies beside the test executable,
  // because SwaggerDir tries that place first.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/orvex-docs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto put = [](const std::string& name, const std::string& content) {
      std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    };
    // This is the file IsBundleDir looks for.
    put("swagger-ui-bundle.js", "/* bundle */");
    put("swagger-ui-standalone-preset.js", "/* preset */");
    put("swagger-ui.css", ".swagger{}");
    put("index.css", "body{}");
    // The length is given because the content ends in two null bytes: 8 bytes of PNG signature
    // plus 2 make 10. Built from the pointer alone, the string would stop at the first null.
    put("favicon-16x16.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    // The map is written without "swagger-ui.js" itself; the 404 test relies on that gap.
    put("swagger-ui.js.map", "{\"version\":3}");
    ::setenv("ORVEX_SWAGGER_DIR", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("ORVEX_SWAGGER_DIR");
    // The loaded contents live in memory, so removing the directory doesn't affect the handler.
    fs::remove_all(dir_);
  }

  // Fills in target, path and query separately. "/swagger/deep/path/index.css?x=1" gives the path
  // up to '?' and the query "x=1", while the handler looks at the whole target.
  static web::Response Get(std::string target) {
    web::Request req;
    req.method = "GET";
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.peer = "127.0.0.1:1";
    return web::RunChain({SwaggerHandler()}, std::move(req));
  }

  // An absent header reads as "", which fails the comparisons instead of stopping the test.
  static std::string ContentType(const web::Response& r) {
    for (const auto& h : r.headers)
      if (h.name == "Content-Type") return h.value;
    return "";
  }

  // Shared by the static set-up and tear-down, so it has to be static itself.
  static inline std::string dir_;
};

// Bodies are compared in full, so the image row also shows that null bytes survive reading and
// serving. The last row shows that directories before the name and a query after it make no
// difference.
TEST_F(Swagger, ServesBundleFilesWithTheirContentTypes) {
  struct Case {
    const char* target;
    const char* type;
    std::string body;
  } cases[] = {
      {"/swagger/swagger-ui-bundle.js", "application/javascript", "/* bundle */"},
      {"/swagger/swagger-ui-standalone-preset.js", "application/javascript", "/* preset */"},
      {"/swagger/swagger-ui.css", "text/css; charset=utf-8", ".swagger{}"},
      {"/swagger/index.css", "text/css; charset=utf-8", "body{}"},
      {"/swagger/favicon-16x16.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
      {"/swagger/swagger-ui.js.map", "application/json; charset=utf-8", "{\"version\":3}"},
      {"/swagger/deep/path/index.css?x=1", "text/css; charset=utf-8", "body{}"},
  };
  for (const auto& tc : cases) {
    auto r = Get(tc.target);
    EXPECT_EQ(r.status, 200) << tc.target;
    EXPECT_EQ(ContentType(r), tc.type) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
  }
}

// The fixture's directory holds neither of these two files, so a 200 means they come from the
// constants compiled into the handler.
TEST_F(Swagger, PageAndInitializerAreOursAndLoadDocJsonFromTheSameDirectory) {
  auto page = Get("/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(ContentType(page), "text/html; charset=utf-8");
  for (const char* ref :
       {"./swagger-ui-bundle.js", "./swagger-ui-standalone-preset.js", "./swagger-initializer.js", "./swagger-ui.css"})
    EXPECT_NE(page.body.find(ref), std::string::npos) << ref;

  auto init = Get("/swagger/swagger-initializer.js");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(ContentType(init), "application/javascript");
  EXPECT_NE(init.body.find("url: \"doc.json\""), std::string::npos) << init.body;
  // Searches for "http" anywhere in the script, so even a comment with a link in it would fail
  // here.
  EXPECT_EQ(init.body.find("http"), std::string::npos) << "no outside document";
}

// Depends on ServeDocumentOf not having been called earlier in this process; otherwise the handler
// would answer with a filtered document.
TEST_F(Swagger, DocJsonIsTheCheckedInDocument) {
  std::ifstream in(ORVEX_OPENAPI_FILE, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty()) << ORVEX_OPENAPI_FILE;
  // Compares bytes, whereas the served text below is compared as parsed JSON, because the handler
  // serializes it again and spacing may differ.
  EXPECT_EQ(kOpenAPIDocument, file) << "the embedded bytes are the file's";
  // The second target names index.html first, but the later doc.json wins.
  for (const char* t : {"/swagger/doc.json", "/swagger/index.html?doc.json"}) {
    auto r = Get(t);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_EQ(ContentType(r), "application/json; charset=utf-8") << t;
    // No router given: every operation, with the project's version (the file's too).
    EXPECT_EQ(boost::json::parse(r.body), boost::json::parse(file)) << t;
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(kOpenAPIDocument, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(doc.at("openapi").as_string().starts_with("3.0.")) << doc.at("openapi");
}

// The first three targets contain no recognised name and stop before the map is consulted; the
// last two pass the name check and fail at the map lookup.
TEST_F(Swagger, UnknownOrMissingNamesAre404NotFound) {
  // "oauth2-redirect.html" and "swagger-ui.js" are recognised but absent from this bundle.
  for (const char* t : {"/swagger/", "/swagger/secret.txt", "/swagger/../../etc/passwd",
                        "/swagger/oauth2-redirect.html", "/swagger/swagger-ui.js"}) {
    auto r = Get(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(ContentType(r), "text/plain; charset=utf-8") << t;
    EXPECT_EQ(r.body, "Not Found") << t;
  }
}

TEST(SwaggerDir, EnvironmentThenWorkingDirectoryAncestorsThenSourceTree) {
  // Kept because the test changes the working directory of the whole process.
  const fs::path old = fs::current_path();
  char tmpl[] = "/tmp/orvex-docs-dir-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "node_modules/swagger-ui-dist");
  std::ofstream(root / "node_modules/swagger-ui-dist/swagger-ui-bundle.js") << "x";
  // Three levels, one more than the relative candidates climb.
  fs::create_directories(root / "a/b/c");

  // A directory named outright is taken as it is, and reported missing when it holds no bundle.
  ::setenv("ORVEX_SWAGGER_DIR", "/somewhere/else", 1);
  // The path need not exist: the setting is returned unchecked, and only SwaggerBundleFound
  // notices the missing script.
  EXPECT_EQ(SwaggerDir(), "/somewhere/else");
  EXPECT_FALSE(SwaggerBundleFound());
  ::setenv("ORVEX_SWAGGER_DIR", (root / "node_modules/swagger-ui-dist").c_str(), 1);
  EXPECT_TRUE(SwaggerBundleFound());
  ::unsetenv("ORVEX_SWAGGER_DIR");

  // From here on the variable is unset, since any value in it would win over the relative
  // candidates.
  fs::current_path(root);
  EXPECT_EQ(SwaggerDir(), "./node_modules/swagger-ui-dist");
  EXPECT_TRUE(SwaggerBundleFound());
  fs::current_path(root / "a");
  EXPECT_EQ(SwaggerDir(), "../node_modules/swagger-ui-dist");
  fs::current_path(root / "a/b");
  EXPECT_EQ(SwaggerDir(), "../../node_modules/swagger-ui-dist");
  // From here "../../" reaches only root/a, which has no node_modules, so just the source tree's
  // candidate is left.
  fs::current_path(root / "a/b/c");
  std::string fallback = SwaggerDir();
  // Both outcomes are allowed because the source tree may or may not have the package installed.
  EXPECT_TRUE(fallback.empty() || (fallback.starts_with("/") && fallback.ends_with("/node_modules/swagger-ui-dist")))
      << "the source tree's absolute path or nothing: " << fallback;
  EXPECT_EQ(SwaggerBundleFound(), !fallback.empty());

  // Goes back before the removal, as the current directory lies inside root. The checks above are
  // EXPECTs, so a failed one still gets here.
  fs::current_path(old);
  fs::remove_all(root);
}

// Without throttling the login's 429 is the limiter's again and the lockout's response is gone;
// everything else of the document stays as it is.
TEST(WithoutLoginLockout, RestoresTheLimitersAnswerOnly) {
  namespace bj = boost::json;
  // The same edits are made to this copy by hand, turning it into the expected result for the
  // comparison at the end.
  bj::value before = bj::parse(kOpenAPIDocument);
  bj::value after = bj::parse(WithoutLoginLockout(kOpenAPIDocument));
  // Returns a reference, so it can be assigned through as well as read. at throws if a step of the
  // path is missing, which fails the test.
  auto login429 = [](bj::value& d) -> bj::value& {
    return d.at("paths").at("/api/auth/login").at("post").at("responses").at("429");
  };
  EXPECT_EQ(login429(before).at("$ref"), "#/components/responses/LoginTooManyRequests");
  EXPECT_EQ(login429(after).at("$ref"), "#/components/responses/TooManyRequests");
  // The definition must go together with the references to it, or the document would keep an
  // unused response.
  EXPECT_FALSE(after.at("components").at("responses").as_object().contains(kLoginLockoutResponse));
  bj::object kept;  // (erase would move the last member into the gap)
  for (const auto& m : before.at("components").at("responses").as_object())
    if (m.key() != kLoginLockoutResponse) kept.emplace(m.key(), m.value());
  before.at("components").at("responses") = std::move(kept);
  // Takes over the answer already checked above, so the comparison below covers the rest of the
  // document.
  login429(before) = login429(after);
  // Equality of JSON objects ignores the order of members, hence the comparison of texts that
  // follows.
  EXPECT_EQ(before, after);
  // In the same order: a client comparing texts sees only the lockout gone.
  EXPECT_EQ(bj::serialize(before), bj::serialize(after));
  // Not a document of ours: served unchanged.
  EXPECT_EQ(WithoutLoginLockout("{\"x\":1}"), "{\"x\":1}");
  // The parse error is turned into an unchanged copy and not an exception.
  EXPECT_EQ(WithoutLoginLockout("not json"), "not json");
}

}  // namespace
}  // namespace orvex::handler
