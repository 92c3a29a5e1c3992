#pragma once
// The thread pools that keep blocking work off the I/O threads: statements on one, bcrypt on
// another, the operations listener's checks on a third; and the pools' shutdown.
#include <chrono>
#include <cstdint>
#include <functional>

#include "pkg/async/task.hpp"

namespace orvex::async {

// Runs blocking work (SQL) on the blocking thread pool and resumes the calling coroutine on its
// own executor afterwards. An exception thrown by fn is rethrown here.
Task<void> RunBlocking(std::function<void()> fn);

// As RunBlocking, on the hashing threads (one per core): for work that spends its time computing
// bcrypt. Hashes and statements never wait for each other's threads.
Task<void> RunHashing(std::function<void()> fn);
// Jobs the hashing threads have begun since the process started.
uint64_t HashingJobsStarted();

// As RunBlocking, on a few threads of their own: for short checks that must answer while every
// blocking thread waits (the operations listener's scrape and readiness check during a database
// outage). Never given request work.
Task<void> RunMonitoring(std::function<void()> fn);

// Ends the pools' work for the process: jobs not yet started never run (the coroutines awaiting
// them are abandoned), later ones are not started either, and this waits up to `limit` for the
// jobs that are running. True when none is left running; only then may the objects they use
// (a server's contexts, the routes' handlers) be destroyed.
bool StopBlocking(std::chrono::milliseconds limit);

}  // namespace orvex::async
