#pragma once
// The recovery step: turns an unhandled failure of a later step into a log entry on standard
// error and a bare 500 (or, for a broken client connection, an error recorded on the request).
#include <exception>

#include "pkg/web/context.hpp"

namespace orvex::web {

Step Recovery();

// Logs one recovery entry for `failure` and answers it as the recovery step does. Also used by
// the router for failures that escape the whole chain.
void Recover(Context& c, std::exception_ptr failure);

}  // namespace orvex::web
