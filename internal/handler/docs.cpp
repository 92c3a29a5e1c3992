/*
 * Answers requests under /swagger with a browser page, its assets and the OpenAPI document.
 * swaggerStep reduces the raw target to one name of a fixed list, so request text never becomes
 * part of a file path. Assets come from a map that Load fills once, at the first request for a
 * name other than doc.json; later changes on disk or in the environment go unseen. doc.json takes
 * a separate way: ServeDocumentOf publishes a text cut down to a router's routes through an atomic
 * pointer, and ServedDocument falls back to the full document until then.
 */
#include "internal/handler/docs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef ORVEX_SOURCE_DIR_DEFAULT
// With this default the last candidate in SwaggerDir is relative too, the same directory as its
// "./" one.
#define ORVEX_SOURCE_DIR_DEFAULT "."
#endif
#ifndef ORVEX_PROJECT_VERSION
#error "ORVEX_PROJECT_VERSION: the project's version, from CMake"
#endif

namespace orvex::handler {
namespace {

// Both the names a request may ask for and the files Load tries to read. Order does not matter,
// since SwaggerName settles overlaps by position and length.
constexpr std::string_view kNames[] = {
    "index.html",
    "index.css",
    "swagger-initializer.js",
    "doc.json",
    "favicon-16x16.png",
    "favicon-32x32.png",
    "oauth2-redirect.html",
    "swagger-ui.css",
    "swagger-ui.js",
    "swagger-ui-bundle.js",
    "swagger-ui-standalone-preset.js",
    "swagger-ui.css.map",
    "swagger-ui.js.map",
    "swagger-ui-bundle.js.map",
    "swagger-ui-standalone-preset.js.map",
};

// The bundle's own page and initializer point at a demo document; ours load "doc.json"
// from the directory the page was served from.
constexpr std::string_view kIndexHTML = R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="UTF-8">
    <title>API documentation</title>
    <link rel="stylesheet" type="text/css" href="./swagger-ui.css" />
    <link rel="stylesheet" type="text/css" href="./index.css" />
    <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32" />
    <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16" />
  </head>
  <body>
    <div id="swagger-ui"></div>
    <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
    <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
    <script src="./swagger-initializer.js" charset="UTF-8"></script>
  </body>
</html>
)";

// Waits for onload because the two bundle scripts must have defined their globals first. dom_id
// has to match the div's id in kIndexHTML.
constexpr std::string_view kInitializer = R"(window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
)";

// One script stands for the whole bundle; another file missing from the directory just gives a 404
// for its own name.
bool IsBundleDir(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/swagger-ui-bundle.js").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets failbit on ss, which nothing checks, so it yields an empty string and not
  // nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Goes by the end of the name: "swagger-ui.js.map" contains ".js" but ends in ".map", so it gets
// the JSON type.
std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".png")) return "image/png";
  // ".json" and the source maps, which are JSON documents.
  return "application/json; charset=utf-8";
}

// files is written only by Load inside call_once; after that, requests read it without a lock, so
// nothing may change it later.
struct Bundle {
  std::once_flag once;
  std::map<std::string_view, std::string> files;  // name -> content; absent when unreadable
};

// Never destroyed: a server thread that outlives main (as in tests that leave theirs running)
// may still be reading it while statics are torn down.
Bundle& TheBundle() {
  static Bundle& b = *new Bundle;
  return b;
}

// A file that can't be read is left out and not tried again. If this throws, call_once lets the
// next request run it again, and emplace keeps the entries already there.
void Load(Bundle& b) {
  std::string dir = SwaggerDir();
  for (std::string_view name : kNames) {
    // swaggerStep answers this name before it looks at the map.
    if (name == "doc.json") continue;
    if (name == "index.html") {
      // Needs no directory, so the page itself is served with 200 even when no bundle was found.
      b.files.emplace(name, std::string(kIndexHTML));
    } else if (name == "swagger-initializer.js") {
      b.files.emplace(name, std::string(kInitializer));
    } else if (!dir.empty()) {
      if (auto content = ReadFile(dir + "/" + std::string(name))) b.files.emplace(name, std::move(*content));
    }
  }
}

// The router's ":name" and "*name" as the document's "{name}".
std::string DocumentPath(std::string_view router_path) {
  // "/api/admin/users/:id/status" has its ':' at 17 and the next '/' at 20, so the two characters
  // from 18 give "/api/admin/users/{id}/status".
  std::string out;
  for (size_t i = 0; i < router_path.size();) {
    char ch = router_path[i];
    // A marker counts only at the start of a segment; "/a:b" is copied unchanged.
    if ((ch == ':' || ch == '*') && (i == 0 || router_path[i - 1] == '/')) {
      size_t end = router_path.find('/', i);
      if (end == std::string_view::npos) end = router_path.size();
      out += '{';
      out += router_path.substr(i + 1, end - i - 1);
      out += '}';
      // Stops on the '/', which the next round copies.
      i = end;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

// What doc.json answers: set once at start-up, never freed (requests may read it until exit).
std::atomic<const std::string*> served{nullptr};

// The acquire load pairs with the release store in ServeDocumentOf, so a reader that sees the
// pointer also sees the finished string. The reference stays valid until the process exits.
const std::string& ServedDocument() {
  if (const std::string* doc = served.load(std::memory_order_acquire)) return *doc;
  // No router given: every operation, as written.
  static const std::string& all = *new std::string([] {
    boost::json::value doc = boost::json::parse(kOpenAPIDocument);
    doc.as_object()["info"].as_object()["version"] = kProjectVersion;
    return boost::json::serialize(doc);
  }());
  return all;
}

web::Task<void> swaggerStep(web::Context& c) {
  // The result views a literal in kNames and not the target, so it can't dangle.
  std::string_view name = SwaggerName(c.Target());
  if (name.empty()) {
    c.Data(404, "text/plain; charset=utf-8", "Not Found");
    co_return;
  }
  if (name == "doc.json") {
    c.Data(200, ContentType(name), ServedDocument());
    co_return;
  }
  Bundle& b = TheBundle();
  // Requests that arrive during the first load wait here until the map is complete.
  std::call_once(b.once, Load, std::ref(b));
  auto it = b.files.find(name);
  // A recognised name whose file was absent at load time gets the same answer as an unknown one.
  if (it == b.files.end()) {
    c.Data(404, "text/plain; charset=utf-8", "Not Found");
    co_return;
  }
  c.Data(200, ContentType(name), it->second);
}

}  // namespace

// Plain, case-sensitive substring search with no URL decoding. In
// "/swagger/index.html?url=doc.json" index.html starts at 9 and doc.json at 24, so doc.json is the
// result.
std::string_view SwaggerName(std::string_view target) {
  std::string_view best;
  size_t best_pos = 0;
  for (std::string_view name : kNames) {
    size_t pos = target.rfind(name);
    if (pos == std::string_view::npos) continue;
    // Later start wins; at the same start the longer name ("x.js.map" over "x.js").
    if (best.empty() || pos > best_pos || (pos == best_pos && name.size() > best.size())) {
      best = name;
      best_pos = pos;
    }
  }
  return best;
}

// An installed PREFIX/bin/orvex-api serves PREFIX/share/orvex-api/swagger-ui, wherever PREFIX
// is; "" when the executable's path can't be read.
static std::string InstalledSwaggerDir() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  // readlink returns -1 on failure and adds no terminating null. A completely filled buffer may
  // hold a truncated path, so it is refused as well.
  if (n <= 0 || static_cast<size_t>(n) == sizeof exe) return {};
  std::string_view path(exe, static_cast<size_t>(n));
  // "/opt/x/bin/orvex-api" gives "/opt/x/bin/../share/orvex-api/swagger-ui"; the ".." is left for
  // the system to resolve.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash)) + "/../share/orvex-api/swagger-ui";
}

// Evaluated afresh on each call, and the node_modules candidates depend on the working directory
// at that moment.
std::string SwaggerDir() {
  if (std::string installed = InstalledSwaggerDir(); !installed.empty() && IsBundleDir(installed)) return installed;
  // Returned without a check, so a wrong setting is not hidden by a later candidate. An empty
  // value counts as unset.
  if (const char* env = std::getenv("ORVEX_SWAGGER_DIR"); env && *env) return env;
  for (const char* rel :
       {"./node_modules/swagger-ui-dist", "../node_modules/swagger-ui-dist", "../../node_modules/swagger-ui-dist"})
    if (IsBundleDir(rel)) return rel;
  std::string compiled = std::string(ORVEX_SOURCE_DIR_DEFAULT) + "/node_modules/swagger-ui-dist";
  return IsBundleDir(compiled) ? compiled : std::string();
}

bool SwaggerBundleFound() {
  std::string dir = SwaggerDir();
  // The second check matters for the environment's directory, which SwaggerDir hands back
  // unchecked.
  return !dir.empty() && IsBundleDir(dir);
}

web::Step SwaggerHandler() { return swaggerStep; }

// Text that isn't a JSON object, or has no lockout response, comes back byte for byte; otherwise
// the result is serialized anew and loses its original whitespace. Applying it twice changes
// nothing more.
std::string WithoutLoginLockout(std::string_view document) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(document, ec);
  if (ec || !doc.is_object()) return std::string(document);
  boost::json::object* components =
      doc.as_object().if_contains("components") ? doc.as_object()["components"].if_object() : nullptr;
  boost::json::object* responses =
      components && components->if_contains("responses") ? (*components)["responses"].if_object() : nullptr;
  if (responses == nullptr || !responses->contains(kLoginLockoutResponse)) return std::string(document);
  // Rebuilt rather than erased from: erase moves the last member into the gap.
  boost::json::object kept;
  for (auto& m : *responses)
    if (m.key() != kLoginLockoutResponse) kept.emplace(m.key(), std::move(m.value()));
  *responses = std::move(kept);
  // Wherever the lockout's answer was referred to, the limiter's own 429 stands again.
  const std::string from = "#/components/responses/" + std::string(kLoginLockoutResponse);
  // A std::function, because the lambda has to call itself by name.
  std::function<void(boost::json::value&)> walk = [&](boost::json::value& v) {
    if (auto* o = v.if_object()) {
      // The whole reference must match, so references to other responses stay as they are. Only
      // the value is overwritten, which keeps the member's place in its object.
      if (auto* ref = o->if_contains("$ref"); ref && ref->is_string() && ref->get_string() == from)
        *ref = "#/components/responses/TooManyRequests";
      for (auto& m : *o) walk(m.value());
    } else if (auto* a = v.if_array()) {
      for (auto& e : *a) walk(e);
    }
  };
  walk(doc);
  return boost::json::serialize(doc);
}

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this source file.
const std::string_view kProjectVersion = ORVEX_PROJECT_VERSION;

// Filters in two passes: operations first, which also collects the tags in use, then the tag list.
// An empty route list leaves no paths and no tags.
std::string DocumentOf(std::span<const std::pair<std::string, std::string>> routes, bool login_lockout) {
  std::set<std::pair<std::string, std::string>> registered;  // (document path, lower-case method)
  for (const auto& [method, path] : routes) {
    std::string m = method;
    for (char& ch : m) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // ("DELETE", "/api/admin/users/:id") is stored as ("/api/admin/users/{id}", "delete"), the
    // form in which the document's keys are looked up below.
    registered.emplace(DocumentPath(path), std::move(m));
  }
  boost::json::value doc = boost::json::parse(kOpenAPIDocument);
  boost::json::object& root = doc.as_object();
  root["info"].as_object()["version"] = kProjectVersion;
  std::set<std::string, std::less<>> used_tags;
  boost::json::object kept_paths;
  for (auto& [path, item] : root["paths"].as_object()) {
    boost::json::object kept;
    bool any = false;
    for (auto& [key, value] : item.as_object()) {
      // Members of a path item that are not operations stay with any operation kept.
      static constexpr std::string_view kOperations[] = {"get",     "put",  "post",  "delete",
                                                         "options", "head", "patch", "trace"};
      bool operation = std::find(std::begin(kOperations), std::end(kOperations), key) != std::end(kOperations);
      // Skipped before its tags are read, so a tag used only by dropped operations disappears too.
      if (operation && !registered.contains({std::string(path), std::string(key)})) continue;
      if (operation) {
        any = true;
        if (auto* tags = value.as_object().if_contains("tags"))
          for (const auto& t : tags->as_array()) used_tags.emplace(t.as_string());
      }
      // Moves the value out, so its tags must have been collected by now.
      kept.emplace(key, std::move(value));
    }
    // A path left with nothing but shared members such as "parameters" is dropped entirely.
    if (any) kept_paths.emplace(path, std::move(kept));
  }
  root["paths"] = std::move(kept_paths);
  // Filters the declared tags in their original order; a document without a tag list is left
  // without one.
  if (auto* tags = root.if_contains("tags")) {
    boost::json::array kept;
    for (auto& t : tags->as_array())
      if (used_tags.contains(std::string_view(t.as_object().at("name").as_string()))) kept.push_back(std::move(t));
    *tags = std::move(kept);
  }
  std::string text = boost::json::serialize(doc);
  return login_lockout ? text : WithoutLoginLockout(text);
}

void ServeDocumentOf(const web::Router& r, bool login_lockout) {
  // A copy of what is registered now; routes added to the router afterwards do not appear in
  // doc.json.
  auto routes = r.Routes();
  // Replaced only by another start-up (tests build several routers); every text stays valid and
  // reachable, as a request may still be reading an earlier one.
  static std::mutex mu;
  // The vector may move its pointers when it grows, but the strings stay where they are, so
  // published addresses remain valid.
  static auto& texts = *new std::vector<std::unique_ptr<const std::string>>;
  // Held across both push and store, so that concurrent calls can't publish a text other than the
  // one they just added.
  std::lock_guard lock(mu);
  texts.push_back(std::make_unique<const std::string>(DocumentOf(routes, login_lockout)));
  // Comes last: if building the document throws, the earlier one stays in service.
  served.store(texts.back().get(), std::memory_order_release);
}

}  // namespace orvex::handler
