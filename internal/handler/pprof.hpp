#pragma once
#include "pkg/web/router.hpp"

namespace orvex::handler {
// Registers the /debug/pprof routes (the runtime's profiles) on the given group.
void RegisterPprof(web::RouterGroup& g);
}  // namespace orvex::handler
