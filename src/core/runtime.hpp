#pragma once

// What a background task needs from the asynchronous runtime: the executor it runs on,
// a pool for blocking calls, and asynchronous sleeps.

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// Every component writes asio:: for Boost.Asio.
namespace pellion {
namespace asio = boost::asio;
}  // namespace pellion

namespace pellion::core {

template <class T>
using Task = asio::awaitable<T>;

// g++ 12 and coroutines: a temporary inside a co_await expression (a lambda passed as an
// argument, a result tested in a condition) may be destroyed twice. Coroutines here name such
// values in locals before the co_await; "see core/runtime.hpp" in a comment points here.

// Suspends the calling coroutine without holding a worker thread.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn fn) -> Task<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    // Named rather than a temporary (see above).
    auto job = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    co_return co_await asio::co_spawn(pool.get_executor(), std::move(job), asio::use_awaitable);
}

}  // namespace pellion::core
