/*
 * Drives one coroutine on the calling thread until its io_context runs out of work, then rethrows
 * what the coroutine threw.
 */
#include "pkg/async/testing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace orvex::async {

void RunTask(std::function<Task<void>()> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, task(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvex::async
