// A range of blocks imported on the blocking pool, one hold of the node mutex
// per block, while another task takes the mutex now and then (a status
// request, say): the pool thread waiting for the mutex itself, against the
// baseline in the same run, where a job that finds the mutex taken ends and
// its task queues for the mutex and hands the next hold to the pool again.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/blocking.hpp"
#include "app/runtime/mutex.hpp"
#include "app/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace runtime = ozra::app::runtime;
using Clock = std::chrono::steady_clock;
using Shared = runtime::Mutex<std::uint64_t>;
using Guard = runtime::MutexGuard<std::uint64_t>;

constexpr int BLOCKS = 64;
constexpr auto BLOCK_WORK = std::chrono::microseconds(200);
constexpr auto OTHER_HOLD = std::chrono::microseconds(20);
constexpr auto OTHER_PAUSE = std::chrono::microseconds(300);

void spin(std::chrono::microseconds work) {
    const auto until = Clock::now() + work;
    while (Clock::now() < until) {
    }
}

void one_block(Guard guard) {
    spin(BLOCK_WORK);
    ++*guard;
}

// Takes the mutex briefly every OTHER_PAUSE until told to stop.
asio::awaitable<void> other_holder(Shared& shared, const std::atomic<bool>& stop) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!stop.load()) {
        {
            auto guard = co_await shared.lock();
            spin(OTHER_HOLD);
        }
        pause.expires_after(OTHER_PAUSE);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> import_handing_back(Shared& shared) {
    int left = BLOCKS;
    while (left > 0) {
        Guard first = co_await shared.lock();
        auto job = [&shared, &left, guard = std::move(first)]() mutable {
            std::optional<Guard> held(std::move(guard));
            for (;;) {
                one_block(std::move(*held));
                if (--left == 0) return;
                held = shared.try_lock();
                if (!held) return;
            }
        };
        co_await runtime::run_blocking(std::move(job));
    }
}

asio::awaitable<void> import_waiting_on_pool(Shared& shared) {
    int left = BLOCKS;
    runtime::BlockingStop stop;
    while (left > 0) {
        Guard first = co_await shared.lock();
        auto job = [&shared, &left, &stop, guard = std::move(first)]() mutable {
            std::optional<Guard> held(std::move(guard));
            for (;;) {
                one_block(std::move(*held));
                if (--left == 0) return;
                held = shared.lock_blocking(stop, 8);
                if (!held) return;
            }
        };
        co_await runtime::run_blocking(std::move(job));
    }
}

template <asio::awaitable<void> (*Import)(Shared&)>
void BM_BlockRangeUnderAnotherHolder(benchmark::State& state) {
    runtime::Runtime rt(4);
    Shared shared(0);
    std::atomic<bool> stop{false};
    auto other = rt.spawn(other_holder(shared, stop));
    for (auto _ : state) rt.block_on(Import(shared));
    stop.store(true);
    rt.block_on(other.join());
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}

BENCHMARK(BM_BlockRangeUnderAnotherHolder<import_handing_back>)
    ->Name("BM_BlockRangeUnderAnotherHolder/baseline_hand_back_to_task")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BlockRangeUnderAnotherHolder<import_waiting_on_pool>)
    ->Name("BM_BlockRangeUnderAnotherHolder/wait_on_pool_thread")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
