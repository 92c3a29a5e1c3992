/*
 * Registers routes and sends each request through the chain that matches it. Handle joins the
 * path, copies the group's steps, appends the handler and inserts the route in a tree of path
 * segments, one tree per method. Dispatch walks that tree, fills in the path parameters and runs
 * the chain under RunGuarded. If nothing matches, it tries the path with its trailing slash
 * toggled and redirects when that form exists, and otherwise runs the no-route chain with status
 * 404. Trees hold plain pointers to routes owned by Impl, so a route must keep its address once
 * inserted.
 */
#include "pkg/web/router.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>

#include "pkg/applog/applog.hpp"
#include "pkg/web/context_levers.hpp"
#include "pkg/web/debug.hpp"
#include "pkg/web/path.hpp"
#include "pkg/web/recovery.hpp"
#include "pkg/web/server.hpp"

namespace orvex::web {

namespace {

std::atomic<Mode> g_mode{Mode::kDebug};

// Longer chains are refused at registration.
constexpr size_t kMaxChain = 62;

using Params = std::vector<std::pair<std::string, std::string>>;

// The chain is a snapshot taken at registration. index is also the route's position in what
// Routes() returns, so an observer can use it to find the method and path.
struct Route {
  std::string method;
  std::string path;
  Chain chain;
  size_t index = 0;  // in registration order
};

// Reports one dispatched request when it ends, however it ends.
struct Observation {
  RequestObserver* observer;
  const Context& c;
  size_t route = RequestObserver::kNoRoute;
  std::chrono::steady_clock::time_point start{};

  Observation(RequestObserver* o, const Context& ctx) : observer(o), c(ctx) {
    if (observer == nullptr) return;
    start = std::chrono::steady_clock::now();
    observer->Started();
  }
  // Runs when Dispatch's coroutine body ends, by return or by exception, so the status read here
  // is the one the request ended with.
  ~Observation() {
    if (observer != nullptr)
      observer->Finished(c.Method(), route, c.Status(), std::chrono::steady_clock::now() - start);
  }
};

// One path segment per level. A trailing slash counts as an empty static segment, which keeps "/a"
// and "/a/" as two different nodes.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* catch_all = nullptr;
  std::string catch_name;
  const Route* route = nullptr;
};

// pos is at the "/" that starts the next segment, or at the end of the path.
const Route* Match(const Node& n, std::string_view path, size_t pos, Params& params) {
  if (pos == path.size()) return n.route;
  size_t seg_begin = pos + 1;
  size_t seg_end = path.find('/', seg_begin);
  if (seg_end == std::string_view::npos) seg_end = path.size();
  std::string_view seg = path.substr(seg_begin, seg_end - seg_begin);
  if (auto it = n.statics.find(seg); it != n.statics.end()) {
    if (const Route* r = Match(*it->second, path, seg_end, params)) return r;
  }
  if (n.param && !seg.empty()) {
    params.emplace_back(n.param_name, std::string(seg));
    if (const Route* r = Match(*n.param, path, seg_end, params)) return r;
    params.pop_back();
  }
  if (n.catch_all) {
    params.emplace_back(n.catch_name, std::string(path.substr(pos)));
    return n.catch_all;
  }
  return nullptr;
}

const Route* MatchPath(const Node& root, std::string_view path, Params& params) {
  if (path.empty() || path.front() != '/') return nullptr;
  return Match(root, path, 0, params);
}

// Does not return, so the checks in Insert can go on as if the condition they tested were false.
[[noreturn]] void RegistrationFailure(const std::string& text) { applog::Fatal(text); }

void Insert(Node& root, const Route* route) {
  std::string_view path = route->path;
  if (path.empty() || path.front() != '/')
    RegistrationFailure("path must begin with '/' in path '" + route->path + "'");
  Node* n = &root;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t seg_begin = pos + 1;
    size_t seg_end = path.find('/', seg_begin);
    if (seg_end == std::string_view::npos) seg_end = path.size();
    std::string_view seg = path.substr(seg_begin, seg_end - seg_begin);
    if (!seg.empty() && seg.front() == '*') {
      if (seg_end != path.size())
        RegistrationFailure("catch-all routes are only allowed at the end of the path in path '" + route->path + "'");
      if (n->catch_all) RegistrationFailure("handlers are already registered for path '" + route->path + "'");
      n->catch_all = route;
      n->catch_name = std::string(seg.substr(1));
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty())
        RegistrationFailure("wildcards must be named with a non-empty name in path '" + route->path + "'");
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        RegistrationFailure("':" + name + "' in new path '" + route->path +
                            "' conflicts with existing wildcard ':" + n->param_name + "'");
      }
      n = n->param.get();
    } else {
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    pos = seg_end;
  }
  if (n->route) RegistrationFailure("handlers are already registered for path '" + route->path + "'");
  n->route = route;
}

// Chain runner shared by routes and the no-route chain: whatever escapes the steps is answered
// here so that one failing request never takes the server down.
Task<void> RunGuarded(Context& c) {
  try {
    co_await c.Next();
  } catch (...) {
    Recover(c, std::current_exception());
    c.Abort();
  }
  // Steps may set a status without writing anything, as Dispatch does with 404. This sends it, so
  // the request does not end unanswered.
  if (!c.Written()) c.WriteHeaderNow();
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Percent-encodes a decoded path for a Location header: unreserved characters and the
// path-safe sub-delimiters stay, everything else (controls, spaces, non-ASCII) is escaped.
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : p) {
    bool keep = std::isalnum(ch) || std::string_view("-_.~$&+,/:;=@").find(char(ch)) != std::string_view::npos;
    if (keep) {
      out += char(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace

errors::Status SetMode(std::string_view mode) {
  // An empty mode means debug. An unknown one returns an error and leaves the current mode
  // unchanged.
  if (mode.empty() || mode == "debug") {
    g_mode = Mode::kDebug;
  } else if (mode == "release") {
    g_mode = Mode::kRelease;
  } else if (mode == "test") {
    g_mode = Mode::kTest;
  } else {
    return errors::Fail(fmt::format("unknown router mode \"{}\" (accepted modes: debug, release, test)", mode));
  }
  return {};
}

Mode GetMode() { return g_mode.load(); }

struct Router::Impl {
  std::vector<std::unique_ptr<Route>> routes;  // stable addresses for the trees
  std::map<std::string, Node, std::less<>> trees;
  // Kept apart from the chain so that the chain can be rebuilt around it whenever the global steps
  // change.
  Step no_route;
  Chain no_route_chain;
  TrustedProxies trusted;
  RequestObserver* observer = nullptr;

  void RebuildNoRoute(const Chain& global) {
    no_route_chain = global;
    if (no_route) no_route_chain.push_back(no_route);
  }

  Task<void> Redirect(Context& c) const;
};

Task<void> Router::Impl::Redirect(Context& c) const {
  std::string p(c.Path());
  // The prefix header changes where the client is sent, so it counts only when the direct peer is
  // a configured proxy.
  if (c.HasHeader("X-Forwarded-Prefix") && PeerIsTrusted(c.Peer(), trusted)) {
    std::string prefix = CleanPath(c.Header("X-Forwarded-Prefix"));
    if (prefix != ".") {
      std::string safe;
      for (char ch : prefix) {
        bool ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '-';
        // Dropping a character can bring two slashes together: "/a/_/b" loses the "_", and the
        // second slash is then skipped, giving "/a/b".
        if (!ok || (ch == '/' && !safe.empty() && safe.back() == '/')) continue;
        safe += ch;
      }
      p = safe + "/" + p;
    }
  }
  if (p.size() > 1 && p.back() == '/')
    p.pop_back();
  else
    p += '/';
  // CleanPath removes a trailing slash, so it is noted here and put back afterwards. Otherwise a
  // redirect from "/a" to "/a/" would point back at "/a".
  bool trailing = p.back() == '/';
  std::string cleaned = CleanPath(p);
  if (trailing && cleaned.back() != '/') cleaned += '/';
  // Always an absolute path on this host.
  if (cleaned.front() != '/') cleaned = "/" + cleaned;
  std::string location = EscapePath(cleaned);
  if (!c.RawQuery().empty()) location += "?" + std::string(c.RawQuery());

  // 307 makes the client repeat the same method and body, while clients may turn other methods
  // into GET after a 301.
  int code = c.Method() == "GET" ? 301 : 307;
  DebugPrint(fmt::format("redirect {}: {} -> {}", code, applog::EscapeControls(c.Path()), location));
  c.SetHeader("Location", location);
  if (code == 301) {
    c.Data(code, "text/html; charset=utf-8", "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n");
  } else {
    c.SetStatus(code);
    c.WriteHeaderNow();
  }
  co_return;
}

RouterGroup RouterGroup::Group(std::string_view relative, Chain steps) {
  // The group gets its own copy of the steps, so a later Use on the parent does not reach it.
  Chain merged = steps_;
  for (auto& s : steps) merged.push_back(std::move(s));
  return RouterGroup(router_, JoinPaths(base_, relative), std::move(merged));
}

void RouterGroup::Use(Step step) {
  steps_.push_back(std::move(step));
  // Only the router's own steps belong to the no-route chain. Steps added to a subgroup leave it
  // alone.
  if (static_cast<RouterGroup*>(router_) == this) router_->impl_->RebuildNoRoute(steps_);
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, Step handler, std::string_view name) {
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->path = JoinPaths(base_, relative);
  // Steps count only if Use was called before this. The handler is part of the length checked
  // below, so at most 61 steps can precede it.
  route->chain = steps_;
  route->chain.push_back(std::move(handler));
  route->index = router_->impl_->routes.size();
  if (route->chain.size() > kMaxChain) RegistrationFailure("too many handlers");
  DebugPrint(fmt::format("route {:<7} {:<30} -> {} ({} steps)", method, route->path, name, route->chain.size()));
  // The tree takes the raw pointer first. Moving the unique_ptr into routes afterwards does not
  // move the Route itself.
  Insert(router_->impl_->trees[route->method], route.get());
  router_->impl_->routes.push_back(std::move(route));
}

Router::Router() : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {
  DebugPrint("warning: the router runs in debug mode; set server.mode to \"release\" in production");
}

Router::~Router() = default;

void Router::NoRoute(Step handler) {
  impl_->no_route = std::move(handler);
  // Rebuilt here and in Use, so NoRoute and Use can be called in either order.
  impl_->RebuildNoRoute(steps_);
  if (impl_->no_route_chain.size() > kMaxChain) RegistrationFailure("too many handlers");
}

void Router::SetTrustedProxies(TrustedProxies proxies) { impl_->trusted = std::move(proxies); }

const TrustedProxies& Router::Trusted() const { return impl_->trusted; }

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : impl_->routes) out.emplace_back(r->method, r->path);
  return out;
}

void Router::SetObserver(RequestObserver* observer) { impl_->observer = observer; }

Task<void> Router::Dispatch(Context& c) const {
  // Declared first so that it covers every way out below. Its route stays kNoRoute unless a match
  // or a redirect changes it.
  Observation seen(impl_->observer, c);
  std::string_view method = c.Method();
  std::string_view path = c.Path();
  Params& params = ContextLevers::MutableParams(c);
  params.clear();
  if (auto tree = impl_->trees.find(method); tree != impl_->trees.end()) {
    if (const Route* r = MatchPath(tree->second, path, params)) {
      seen.route = r->index;
      ContextLevers::SetChain(c, &r->chain);
      ContextLevers::SetRoutePath(c, r->path);
      co_await RunGuarded(c);
      co_return;
    }
    params.clear();
    // "/" has no toggled form, since removing its slash would leave an empty path, and CONNECT
    // requests are never redirected.
    if (path != "/" && !path.empty() && method != "CONNECT") {
      std::string toggled(path);
      if (toggled.back() == '/')
        toggled.pop_back();
      else
        toggled += '/';
      // The probe only asks whether the toggled path exists, so its parameters are thrown away.
      // The redirect is then answered without running any steps.
      Params scratch;
      if (MatchPath(tree->second, toggled, scratch)) {
        seen.route = RequestObserver::kRedirect;
        co_await impl_->Redirect(c);
        co_return;
      }
    }
  }
  // Set before the chain runs, so a no-route handler that chooses no status still answers 404.
  c.SetStatus(404);
  ContextLevers::SetChain(c, &impl_->no_route_chain);
  co_await RunGuarded(c);
}

errors::Result<std::unique_ptr<Server>> Router::Listen(const std::string& addr) const {
  return Listen(addr, ServerLimits{});
}

errors::Result<std::unique_ptr<Server>> Router::Listen(const std::string& addr, const ServerLimits& limits) const {
  DebugPrint("serving HTTP on " + addr);
  auto server = Server::Listen(*this, addr, limits);
  // The failure is printed for debugging and also returned, so the caller still has to handle it.
  if (!server) DebugPrintError(server.error().Message());
  return server;
}

errors::Status Router::Run(const std::string& addr) const {
  auto server = Listen(addr);
  if (!server) return std::unexpected(server.error());
  (*server)->Serve();
  // Reached only once Serve returns, which is itself reported as a failure, so Run never returns
  // success.
  return errors::Fail("listen tcp " + addr + ": server stopped");
}

}  // namespace orvex::web
