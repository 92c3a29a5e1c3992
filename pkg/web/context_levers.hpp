#pragma once
// What the server and the router do to a context around a request: prepare it, hand it the
// matched route's chain and parameters, fill in an answer of their own. Not for steps, which see
// the request and build the answer only through Context itself; included by the server, the
// router and the test helpers alone.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/web/context.hpp"

namespace orvex::web {

struct ContextLevers {
  // Prepares c for a new request (pooled reuse).
  static void Reset(Context& c, Request req, const Router* router) { c.Reset(std::move(req), router); }
  // The current request, moved out so that its buffers serve the next one; nothing may read the
  // request through the context afterwards, until Reset.
  static Request TakeRequest(Context& c) { return std::move(c.req_); }
  static Response& MutableResp(Context& c) { return c.resp_; }
  // Set by the server for the contexts of its connections; kept across Reset.
  static void SetOnServerThread(Context& c, bool on) { c.on_server_thread_ = on; }

  // The router's, when dispatching.
  static void SetChain(Context& c, const Chain* chain) {
    c.chain_ = chain;
    c.index_ = -1;
  }
  static std::vector<std::pair<std::string, std::string>>& MutableParams(Context& c) { return c.params_; }
  static void SetRoutePath(Context& c, std::string_view path) { c.route_path_ = path; }
};

}  // namespace orvex::web
