#pragma once
// Router: groups, per-route chains concatenated at registration, dispatch on the
// percent-decoded path, trailing-slash redirects, the no-route chain.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/web/client_address.hpp"
#include "pkg/web/context.hpp"

namespace orvex::web {

class Server;
struct ServerLimits;

enum class Mode { kDebug, kRelease, kTest };

// Process-wide router mode. "" means debug; anything but debug/release/test is refused.
errors::Status SetMode(std::string_view mode);
Mode GetMode();
inline bool IsDebugging() { return GetMode() == Mode::kDebug; }

// Told of every request the router dispatches, on the request's own I/O thread.
class RequestObserver {
 public:
  // The route of Finished: an index into Router::Routes(), or one of these.
  static constexpr size_t kNoRoute = size_t(-1);
  static constexpr size_t kRedirect = size_t(-2);

  virtual ~RequestObserver() = default;
  virtual void Started() = 0;
  // The chain (or redirect) is done; status is the answer's.
  virtual void Finished(std::string_view method, size_t route, int status, std::chrono::nanoseconds took) = 0;
};

class RouterGroup {
 public:
  // A sub-group: prefix joined to this group's, steps appended to this group's.
  RouterGroup Group(std::string_view relative, Chain steps = {});
  // Appends steps to this group (and to every route registered on it afterwards).
  void Use(Step step);
  // Registers a route; `name` is shown in the debug output.
  void Handle(std::string_view method, std::string_view relative, Step handler, std::string_view name);
  void GET(std::string_view p, Step h, std::string_view name) { Handle("GET", p, std::move(h), name); }
  void POST(std::string_view p, Step h, std::string_view name) { Handle("POST", p, std::move(h), name); }
  void PUT(std::string_view p, Step h, std::string_view name) { Handle("PUT", p, std::move(h), name); }
  void DELETE(std::string_view p, Step h, std::string_view name) { Handle("DELETE", p, std::move(h), name); }
  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Router* router, std::string base, Chain steps)
      : router_(router), base_(std::move(base)), steps_(std::move(steps)) {}
  Router* router_;
  std::string base_;
  Chain steps_;
  friend class Router;
};

class Router : public RouterGroup {
 public:
  // A router with no middleware; the debug warning line is written here in debug mode.
  Router();
  ~Router();
  // The no-route chain: the router's global steps followed by these.
  void NoRoute(Step handler);
  void SetTrustedProxies(TrustedProxies proxies);
  const TrustedProxies& Trusted() const;
  // Method and full path (":id", "*any" as registered) of every route, in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const;
  // Set before serving; nullptr (the default) observes nothing.
  void SetObserver(RequestObserver* observer);

  // Routes one request: runs the matching chain, or answers a redirect, or runs the
  // no-route chain. Fills c's response.
  Task<void> Dispatch(Context& c) const;

  // Listens on addr (":port", all interfaces) with this router; in debug mode names the
  // address first and repeats a failure (e.g. bind) on standard error. The caller serves.
  errors::Result<std::unique_ptr<Server>> Listen(const std::string& addr) const;
  errors::Result<std::unique_ptr<Server>> Listen(const std::string& addr, const ServerLimits& limits) const;
  // Listen, then serve on the calling thread and one per other core until the process ends;
  // returns only on failure, with the error.
  errors::Status Run(const std::string& addr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class RouterGroup;
};

}  // namespace orvex::web
