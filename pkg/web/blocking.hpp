#pragma once
// The blocking thread pool's shutdown; RunBlocking itself is declared in context.hpp.
#include <chrono>

namespace orvex::web {

// Ends the pool's work for the process: jobs not yet started never run (the requests awaiting
// them are abandoned), later ones are not started either, and this waits up to `limit` for the
// jobs that are running. True when none is left running; only then may the objects they use
// (a server's contexts, the routes' handlers) be destroyed.
bool StopBlocking(std::chrono::milliseconds limit);

}  // namespace orvex::web
