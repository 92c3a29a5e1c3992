// The blocking thread pool: SQL and bcrypt run here, never on the I/O threads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "pkg/web/context.hpp"

namespace orvex::web {

namespace asio = boost::asio;

namespace {

// Enough threads that a burst of slow statements or hashes does not queue behind each other.
size_t BlockingThreads() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(16, 4 * cores);
}

asio::thread_pool& Pool() {
  // Never destroyed: joining at exit would wait for statements still running.
  static auto* pool = new asio::thread_pool(BlockingThreads());
  return *pool;
}

}  // namespace

Task<void> RunBlocking(std::function<void()> fn) {
  // The completion is dispatched back to the caller's executor; an exception comes along.
  co_await asio::co_spawn(
      Pool(),
      [&fn]() -> asio::awaitable<void> {
        fn();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace orvex::web
