#pragma once
// The pools under their HTTP-side names, for code written before they moved to pkg/async; new
// code includes pkg/async/blocking.hpp, and code below pkg/web must.
#include "pkg/async/blocking.hpp"

namespace orvex::web {

using async::HashingJobsStarted;
using async::RunBlocking;
using async::RunHashing;
using async::RunMonitoring;
using async::StopBlocking;

}  // namespace orvex::web
