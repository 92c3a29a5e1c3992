#pragma once
// Synchronous helpers for unit tests of steps and routes: no sockets, a private io_context.
#include <functional>
#include <string>
#include <vector>

#include "pkg/async/testing.hpp"
#include "pkg/web/router.hpp"

namespace orvex::web {

// A request with path and raw query split from target; peer defaults to a documentation address.
Request NewRequest(std::string method, std::string target, std::vector<Header> headers = {}, std::string body = "",
                   std::string peer = "192.0.2.10:40000");

// Dispatches req through r to completion and returns the answer as built (the server would
// drop a HEAD body). `inspect` sees the context afterwards (errors, store, params).
// An empty req.path is filled from req.target.
Response Serve(const Router& r, Request req, const std::function<void(const Context&)>& inspect = {});

// Runs one chain as a route would (r, when given, supplies trusted proxies); an exception that
// escapes the chain propagates to the caller.
Response RunChain(Chain chain, Request req, const Router* r = nullptr,
                  const std::function<void(const Context&)>& inspect = {});

using async::RunTask;

}  // namespace orvex::web
