#pragma once

// Boost.Asio's coroutines as this code base uses them; every file reaches them through this header.
//
// Two habits keep coroutines sound with g++ 12:
// - <utility> comes first: Boost 1.74's awaitable.hpp uses std::exchange without including it,
//   and g++ 12's library no longer brings it in on the way. No file includes awaitable.hpp,
//   co_spawn.hpp or use_awaitable.hpp but through this header.
// - What a co_await expression hands to a coroutine or an initiation (a lambda, a braced
//   temporary) is a named variable, moved in, and no co_await stands inside a braced initialiser:
//   g++ 12 may destroy such a temporary twice.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

}  // namespace velmora
