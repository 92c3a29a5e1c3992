#pragma once
// The per-request context that every step of a handler chain receives.
// Kept free of Beast/Asio internals so that middleware and handlers compile quickly;
// only boost/asio/awaitable.hpp is needed to write a step.
#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/async/task.hpp"
#include "pkg/json/value.hpp"

namespace orvex::web {

// The steps' own name for it.
using async::Task;

class Context;
// A step: pass on with `co_await c.Next()`, abort with c.Abort*(), or just return.
using Step = std::function<Task<void>(Context&)>;
using Chain = std::vector<Step>;

class Router;
struct ContextLevers;

// A typed name in the per-request store: the writer and the readers of a value agree on its type
// because they share one Key. `name` is the entry's name in the store.
template <class T>
struct Key {
  std::string_view name;
};

struct Header {
  std::string name;  // request: as received; response: canonical form
  std::string value;
};

// The request as the server hands it to the router.
struct Request {
  std::string method;
  std::string target;  // raw request target, path and query as sent
  std::string path;    // percent-decoded path
  std::string raw_query;
  std::vector<Header> headers;
  std::string body;
  std::string peer;       // "ip:port" ("[v6]:port"), empty when unknown
  unsigned version = 11;  // HTTP version times ten (10 or 11)
};

// Fills req.path (percent-decoded) and req.raw_query from req.target. Accepts the origin form
// ("/p?q"), the absolute form ("http://h/p?q"), "*" and a CONNECT authority; false otherwise,
// also for a malformed percent escape or a control character.
bool SplitTarget(Request& req);

// False for the statuses whose answers never carry a body (1xx, 204, 304).
inline bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The response as the chain built it; the server serialises it after the chain returns.
struct Response {
  int status = 200;
  std::vector<Header> headers;  // canonical names, in insertion order
  std::string body;
  bool written = false;  // status line and headers committed (body may be empty)
};

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  std::string_view Method() const { return req_.method; }
  std::string_view Path() const { return req_.path; }
  std::string_view RawQuery() const { return req_.raw_query; }
  std::string_view Target() const { return req_.target; }
  std::string_view Body() const { return req_.body; }
  std::string_view Peer() const { return req_.peer; }
  unsigned Version() const { return req_.version; }
  std::string_view Host() const { return Header("Host"); }
  // First value of a request header, name matched case-insensitively; "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const std::vector<web::Header>& Headers() const { return req_.headers; }
  // A path parameter (":id", "*any"); "" when absent.
  std::string_view Param(std::string_view name) const;
  // First value of a query parameter, percent-decoded; nullopt when not given.
  std::optional<std::string> Query(std::string_view key) const;
  // Client address: the peer IP, or a forwarded address when the peer is a trusted proxy.
  std::string ClientIP() const;

  // ---- response
  int Status() const { return resp_.status; }
  // Ignored once the answer is written: the status line has gone out.
  void SetStatus(int status) {
    if (!resp_.written) resp_.status = status;
  }
  // Sets (replaces) a response header; the name is put in canonical form; empty value removes it.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds one more value under the name (for a header sent several times, such as Vary).
  void AddHeader(std::string_view name, std::string_view value);
  std::string_view ResponseHeader(std::string_view name) const;
  bool Written() const { return resp_.written; }
  // Sets the status and writes the body with Content-Type "application/json; charset=utf-8"
  // (unless one is set already). Ignored when the answer was already written.
  void JSON(int status, const json::Value& body);
  // Writes a body with the given content type (unless one is set already). Ignored when already
  // written.
  void Data(int status, std::string_view content_type, std::string body);
  // Commits the status and headers with an empty body (ignored when already written).
  void WriteHeaderNow();
  const Response& Resp() const { return resp_; }

  // ---- chain
  // Runs the rest of the chain; returns when it has finished or was aborted.
  Task<void> Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int status) {
    SetStatus(status);
    WriteHeaderNow();
    Abort();
  }
  void AbortWithStatusJSON(int status, const json::Value& body) {
    JSON(status, body);
    Abort();
  }

  // ---- per-request store (one request at a time owns a context, so no lock is needed)
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  void Set(Key<T> key, T value) {
    Set(std::string(key.name), std::any(std::move(value)));
  }
  // The value stored under the key; nullptr when absent or stored with another type.
  template <class T>
  const T* Value(Key<T> key) const {
    const std::any* v = Get(key.name);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // ---- errors recorded on the request (printed by the access log)
  void Error(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  const Router* GetRouter() const { return router_; }

  // True when the request runs on an I/O thread of the web server, set by the server for the
  // contexts of its connections: that thread alone runs the executor, so state kept per executor
  // needs no lock there. Kept across Reset: it belongs to where the context lives.
  bool OnServerThread() const { return on_server_thread_; }

  // The matched route's path as registered ("/api/admin/users/:id"); "" when none matched.
  std::string_view RoutePath() const { return route_path_; }

 private:
  // What the server and the router set on a context lies outside the steps' view.
  friend struct ContextLevers;
  // Prepares the context for a new request (pooled reuse).
  void Reset(Request req, const Router* router);

  Request req_;
  Response resp_;
  const Router* router_ = nullptr;
  const Chain* chain_ = nullptr;
  int index_ = -1;
  bool aborted_ = false;
  bool on_server_thread_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string_view route_path_;  // into the router's route, which outlives every request
  std::vector<std::pair<std::string, std::any>> store_;
  std::vector<std::string> errors_;
  mutable std::optional<std::string> client_ip_;  // ClientIP(), once per request
  // The previous answer's headers, first one last: the next answer sets mostly the same ones,
  // and reusing their strings spares an allocation for every long name or value.
  std::vector<web::Header> spare_headers_;

  void PushHeader(std::string_view name, std::string_view value);
  // Status and content type of the answer (the type only if none is set), marked written; true
  // when the status carries a body.
  bool StartAnswer(int status, std::string_view content_type);
};

// "x-request-id" -> "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace orvex::web
