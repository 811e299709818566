// Independent items of work shared among threads -- or kept on the calling
// thread when there is too little of it to share.
//
// Small calls.  Opening a parallel region costs little on an idle machine
// (tens of microseconds), but on a busy one it costs what the scheduler
// makes the woken threads wait for a core: the region ends only when every
// thread has come and gone, and meanwhile the calling thread spins at the
// barrier.  Under three CPU hogs per core a one-point call cost 8 ms of CPU
// and up to 30 ms of wall time in place of 0.2 ms.  So a call whose estimated
// work (seconds at one thread, from the entry's own cost model) is below
// KV_SHARE_SECONDS (share_below()) runs on the calling thread alone.  An estimate can be
// wrong (a point that bisects far deeper than its oscillations suggest), so
// the calling thread also watches its own CPU time, which other processes do
// not inflate: once it has spent KV_SHARE_SECONDS and at least two items
// remain, the rest is shared after all.  Items are independent and each is
// computed alike on any thread, so none of this changes a bit.
//
// Ctrl-C.  The interpreter can only run its signal handlers on the calling
// thread (module/interruption.hpp), and only when that thread asks.  Inside
// its own items it asks at every watch (every bisection node, ray panel and
// chunk of nodes).  Once the queue is empty it no longer waits at the
// region's barrier, where it could ask nothing while another thread holds
// the last long item: it sleeps on a count of unfinished items instead,
// waking at least every KV_POLL_EVERY to let the handlers run.  A handler
// that raises sets the stop that every thread's watch reads, so the long
// item ends at its next node.
#pragma once

#include <omp.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "module/interruption.hpp"

namespace near_interface {

// Work below this (seconds at one thread) is not worth a parallel region on
// a busy machine: the region's cost there is the scheduler's latency, a few
// milliseconds (benchmarks/bench_small_calls.py).
inline constexpr double KV_SHARE_SECONDS = 5e-3;

// The threshold in force, read once per process: NEAR_INTERFACE_SHARE_BELOW
// (seconds, >= 0) replaces KV_SHARE_SECONDS; 0 shares all work, which the
// tests use to reach the shared paths with small inputs.
inline double share_below() noexcept {
    static const double below = [] {
        const char* text = std::getenv("NEAR_INTERFACE_SHARE_BELOW");
        if (text == nullptr || *text == '\0') return KV_SHARE_SECONDS;
        char* end = nullptr;
        const double v = std::strtod(text, &end);
        return end != text && *end == '\0' && v >= 0.0 ? v : KV_SHARE_SECONDS;
    }();
    return below;
}

// CPU time of the calling thread, in seconds.
inline double thread_cpu_seconds() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Items still unfinished, with a wake-up for the thread that waits for the
// last one.  Nothing here throws: should the mutex fail, the waiter falls
// back to short sleeps.
class Countdown {
public:
    explicit Countdown(std::int64_t n) noexcept : left_(n) {}

    void one_done() noexcept {
        if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        try {
            std::lock_guard<std::mutex> lock(m_);
            cv_.notify_all();
        } catch (...) {
        }
    }

    bool done() const noexcept { return left_.load(std::memory_order_acquire) <= 0; }

    // Waits until every item is done or `period` has passed; whether done.
    bool wait_for(std::chrono::milliseconds period) noexcept {
        try {
            std::unique_lock<std::mutex> lock(m_);
            return cv_.wait_for(lock, period, [this] { return done(); });
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return done();
        }
    }

private:
    std::atomic<std::int64_t> left_;
    std::mutex m_;
    std::condition_variable cv_;
};

// item(i) for i = 0 .. n-1, one at a time from a common queue, on up to
// `threads` threads; `estimate` is the work in seconds at one thread (an
// infinite or NaN estimate shares at once).  item must not throw.  An
// interrupt skips the items not yet started; it is raised by the caller
// after this returns (Interruption::raise_if_stopped).  To be called without
// the interpreter lock.
template <class Item>
void share_items(std::int64_t n, int threads, double estimate, Interruption& interrupt,
                 Item&& item) {
    std::int64_t next = 0;
    const double below = share_below();
    if (threads <= 1 || n <= 1 || estimate < below) {
        const double start = thread_cpu_seconds();
        for (; next < n; ++next) {
            if (threads > 1 && n - next >= 2 && thread_cpu_seconds() - start > below) {
                break;  // more work than estimated: share the rest
            }
            if (!interrupt.stop()) item(next);
        }
        if (next >= n) return;
    }
    std::atomic<std::int64_t> queue{next};
    Countdown unfinished(n - next);
#pragma omp parallel num_threads(threads)
    {
        for (;;) {
            const std::int64_t i = queue.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) break;
            if (!interrupt.stop()) item(i);
            unfinished.one_done();
        }
        // The region's first thread is the calling thread: it stays where
        // signals can reach it until the last item is done.
        if (omp_get_thread_num() == 0) {
            while (!unfinished.wait_for(Interruption::KV_POLL_EVERY)) interrupt.stop();
        }
    }
}

}  // namespace near_interface
