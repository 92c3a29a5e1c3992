#pragma once
#include "pkg/web/router.hpp"

namespace orvex::handler {
// GET /swagger/*any: the documentation browser's static bundle.
web::Step SwaggerHandler();
// Registers the /debug/pprof routes on the given group.
void RegisterPprof(web::RouterGroup& g);
}  // namespace orvex::handler
