#pragma once
// The coroutine type of every awaited call, from the SQL pool and the Redis client up to the
// HTTP handlers. Nothing else is needed to declare one.
#include <boost/asio/awaitable.hpp>

namespace orvex::async {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace orvex::async
