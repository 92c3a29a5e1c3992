#pragma once
// The pools under their HTTP-side names; they live in pkg/async, which code below pkg/web uses.
#include "pkg/async/blocking.hpp"

namespace orvex::web {

using async::HashingJobsStarted;
using async::RunBlocking;
using async::RunHashing;
using async::RunMonitoring;
using async::StopBlocking;

}  // namespace orvex::web
