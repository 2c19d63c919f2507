#pragma once
#include <boost/asio.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrove {

namespace asio = boost::asio;

// The pool that runs blocking work (zip extraction, large copies, password checks, curl).
asio::thread_pool& blockingPool();
// A small separate pool for running process managers (pm2, systemctl), so that hung
// programs can never take the threads that uploads and password checks need.
asio::thread_pool& processPool();

// Work handed to a pool and not yet handed back: a loop must not be destroyed while any of it
// may still post its completion there. Services wait for it after their loop stops.
void offloadBegun();
void offloadEnded();
std::size_t offloadsInFlight();
// Waits until no offloaded work is in flight or timeout passes; true when none is.
bool waitForOffloads(std::chrono::milliseconds timeout);
// Waits until no offloaded work is in flight (every such job has a time limit of its own),
// calling stillWaiting with the count every ten seconds meanwhile.
void drainOffloads(const std::function<void(std::size_t)>& stillWaiting);
// Stops the pools that were started and joins their threads: a service (and the unit-test
// main) calls it once at its very end, so that the threads end (and the libraries they used
// free their per-thread state) before the process's exit handlers run. Nothing may be
// offloaded afterwards.
void stopPools();

// Runs fn on pool and resumes the calling coroutine on its own executor with fn's result.
// An exception thrown by fn is rethrown in the coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offloadTo(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Slot>)>(
      [&fn, &pool, ex](auto handler) mutable {
        offloadBegun();
        // The guard keeps the caller's loop alive while the work runs elsewhere.
        asio::post(pool, [fn = std::move(fn), guard = asio::make_work_guard(ex),
                                    handler = std::move(handler)]() mutable {
          std::exception_ptr ep;
          std::optional<Slot> out;
          try {
            // The work and what it holds end here, on the pool, before the loop may go.
            F work = std::move(fn);
            if constexpr (std::is_void_v<R>) {
              work();
              out.emplace();
            } else {
              out.emplace(work());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          {
            auto hex = asio::get_associated_executor(handler, guard.get_executor());
            asio::post(hex, [handler = std::move(handler), ep, out = std::move(out)]() mutable {
              std::move(handler)(ep, std::move(out));
            });
          }
          // Nothing of the loop is touched after this point.
          guard.reset();
          offloadEnded();
        });
      },
      asio::use_awaitable);
  // The handler always carries a value unless it carries an exception, which the await rethrows.
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);  // NOLINT(bugprone-unchecked-optional-access)
}

// offloadTo on the blocking pool. A plain function (not a coroutine): fn moves straight
// into the frame of offloadTo.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F fn) {
  return offloadTo(blockingPool(), std::move(fn));
}

// offloadTo on the process pool.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offloadProcess(F fn) {
  return offloadTo(processPool(), std::move(fn));
}

}  // namespace kestrove
