/*
 * Runs a router or a bare handler chain on a request in memory, without a socket: the request
 * moves into a fresh Context, RunTask drives the handlers, and the Context's response is returned.
 */
#include "pkg/web/testing.hpp"

#include <stdexcept>

#include "pkg/web/context_levers.hpp"
namespace orvex::web {

Request NewRequest(std::string method, std::string target, std::vector<Header> headers, std::string body,
                   std::string peer) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.peer = std::move(peer);
  if (!SplitTarget(req)) throw std::invalid_argument("not a request target: " + req.target);
  return req;
}

Response Serve(const Router& r, Request req, const std::function<void(const Context&)>& inspect) {
  // Split only while path is empty, so a path the caller has already set is kept.
  if (req.path.empty() && !req.target.empty() && !SplitTarget(req))
    throw std::invalid_argument("not a request target: " + req.target);
  Context c;
  ContextLevers::Reset(c, std::move(req), &r);
  RunTask([&]() -> Task<void> { return r.Dispatch(c); });
  if (inspect) inspect(c);
  return c.Resp();
}

Response RunChain(Chain chain, Request req, const Router* r, const std::function<void(const Context&)>& inspect) {
  if (req.path.empty() && !req.target.empty() && !SplitTarget(req))
    throw std::invalid_argument("not a request target: " + req.target);
  Context c;
  ContextLevers::Reset(c, std::move(req), r);
  // The context gets the parameter's address, so chain must live until the run is over.
  ContextLevers::SetChain(c, &chain);
  RunTask([&]() -> Task<void> {
    co_await c.Next();
    // A chain that wrote nothing gets its header written before inspect looks.
    if (!c.Written()) c.WriteHeaderNow();
  });
  if (inspect) inspect(c);
  return c.Resp();
}

}  // namespace orvex::web
