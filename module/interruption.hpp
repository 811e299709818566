// Ctrl-C during a long call.
//
// The parallel work runs without the interpreter lock, so the interpreter's
// own signal handling cannot run until the call returns.  Instead the calling
// thread -- which is also a worker of every parallel region it opens -- takes
// the lock for a moment whenever its watch is asked (between items, at every
// bisection node and ray panel, between chunks of nodes), at most every
// 50 ms, and lets the interpreter run its signal handlers; once it has no
// items left it keeps doing so while others work (module/work_sharing.hpp).
// When a handler raises (KeyboardInterrupt for SIGINT), every thread's watch
// sees the stop: the items not started are skipped, the running ones end at
// their next node, and the error is raised once the lock is back, after the
// parallel work.  No exception ever crosses a parallel region.
//
// The interpreter runs signal handlers only on the main thread: on any other
// thread the check finds nothing to do, and the call simply completes.  (The
// check asks no Python code which thread it is on: running Python code here
// could run a pending handler, and its exception would be lost.)
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace near_interface {

namespace py = pybind11;

class Interruption {
public:
    // Made with the interpreter lock held, on the calling thread.
    Interruption() : caller_(std::this_thread::get_id()) {}

    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Any thread, before an item of work: whether to skip it.  On the
    // calling thread this is also where the signal handlers get their turn.
    bool stop() noexcept {
        if (std::this_thread::get_id() == caller_) poll();
        return stop_.load(std::memory_order_relaxed);
    }

    // With the lock held again, after the parallel work: raises what a
    // signal handler raised (the error is set on the calling thread).
    void raise_if_stopped() const {
        if (stop_.load(std::memory_order_relaxed)) throw py::error_already_set();
    }

    // How often the calling thread lets the signal handlers run.
    static constexpr std::chrono::milliseconds KV_POLL_EVERY{50};

private:

    void poll() noexcept {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < KV_POLL_EVERY || stop_.load(std::memory_order_relaxed)) return;
        last_ = now;
        const PyGILState_STATE gil = PyGILState_Ensure();
        if (PyErr_CheckSignals() != 0) stop_.store(true, std::memory_order_relaxed);
        PyGILState_Release(gil);
    }

    const std::thread::id caller_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::atomic<bool> stop_{false};
};

}  // namespace near_interface
