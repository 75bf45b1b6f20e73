#include "base/runtime.hpp"

#include "base/thread_group.hpp"
#include "platform/failures.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

namespace runtime {
namespace {

// Few threads: the tasks wait on sockets and timers, blocking work goes elsewhere.
constexpr int runtime_threads = 2;
// Enough for the agent link's four ask jobs at once beside its own short jobs and the page's commands.
constexpr int blocking_threads = 8;
// The run time's handlers only wait on sockets and timers: once the context is stopped each ends at once.
constexpr std::chrono::seconds runtime_join_limit{5};
// A blocking job at the end waits on a child process with a deadline of its own, a file, or a person whose
// question answers as soon as the main loop has ended; one that takes longer is let go with the process
// rather than holding up the program's end.
constexpr std::chrono::seconds blocking_join_limit{5};

// An io_context and the named threads that run it.
struct Pool {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    thread_group::Group threads;

    // A pool made after the end is stopped already and runs nothing, as a queue at the end never runs. One
    // whose threads could not all be made stops those it made before it goes.
    Pool(int count, const char* name, bool ended) {
        if (ended) {
            io.stop();
            return;
        }
        try {
            for (int i = 0; i < count; ++i) threads.start(name, [this] { io.run(); });
        } catch (...) {
            (void)stop(runtime_join_limit);
            throw;
        }
    }

    // What is queued and has not begun never runs; what runs ends first. False when a thread was let go.
    bool stop(std::chrono::nanoseconds limit) {
        io.stop();
        return threads.join_all(limit);
    }
};

// The pools that something used, and whether the end has come; a pool is made and the end begins under
// the lock, so that the end stops every pool made before it and none is made running after it.
struct Made {
    std::mutex lock;
    bool ended = false;
    Pool* run_time = nullptr;
    Pool* blocking = nullptr;
};

Made& made() {
    static Made* state = new Made;
    return *state;
}

// Never destroyed: a handler still queued at the end may refer to it, and it is never run again.
Pool* make(int count, const char* name, Pool* Made::*slot) {
    Made& state = made();
    std::lock_guard hold(state.lock);
    auto* pool = new Pool(count, name, state.ended);
    state.*slot = pool;
    return pool;
}

Pool& run_time() {
    static Pool* pool = make(runtime_threads, "runtime", &Made::run_time);
    return *pool;
}

Pool& blocking() {
    static Pool* pool = make(blocking_threads, "blocking", &Made::blocking);
    return *pool;
}

std::atomic<bool>& let_go() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

boost::asio::io_context& io() { return run_time().io; }

void post_blocking(std::function<void()> job) {
    boost::asio::post(blocking().io, [job = std::move(job)] {
        try {
            job();
        } catch (...) {
            // A job's failure is its own; the pool goes on.
            platform::failures::report_current("blocking pool: a job failed");
        }
    });
}

void spawn(std::function<void()> task) {
    boost::asio::post(io(), [task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // A task's failure is its own; the run time goes on.
            platform::failures::report_current("run time: a task failed");
        }
    });
}

void shut_down() {
    static std::once_flag once;
    std::call_once(once, [] {
        Pool* run_time_pool = nullptr;
        Pool* blocking_pool = nullptr;
        {
            Made& state = made();
            std::lock_guard hold(state.lock);
            state.ended = true;
            run_time_pool = state.run_time;
            blocking_pool = state.blocking;
        }
        // The run time first: its tasks hand work to the blocking pool, never the other way round.
        if (run_time_pool && !run_time_pool->stop(runtime_join_limit)) note_let_go();
        if (blocking_pool && !blocking_pool->stop(blocking_join_limit)) note_let_go();
    });
}

void note_let_go() { let_go().store(true); }

bool let_go_at_end() { return let_go().load(); }

}  // namespace runtime
