#pragma once
// For tests: awaited code run to completion from plain synchronous test code.
#include <functional>

#include "pkg/async/task.hpp"

namespace orvex::async {

// Runs a coroutine to completion on a private io_context; its exception propagates.
void RunTask(std::function<Task<void>()> task);

}  // namespace orvex::async
