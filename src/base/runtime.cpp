#include "base/runtime.hpp"

#include "base/thread_group.hpp"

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

    Pool(int count, const char* name) {
        for (int i = 0; i < count; ++i) threads.start(name, [this] { io.run(); });
    }

    // What is queued and has not begun never runs; what runs ends first.
    void stop(std::chrono::nanoseconds limit) {
        io.stop();
        (void)threads.join_all(limit);
    }
};

// Set once a pool is made, so that the end stops only pools that something used.
std::atomic<Pool*> run_time_made{nullptr};
std::atomic<Pool*> blocking_made{nullptr};

// Never destroyed: a handler still queued at the end may refer to it, and it is never run again.
Pool& run_time() {
    static Pool* pool = [] {
        auto* made = new Pool(runtime_threads, "runtime");
        run_time_made.store(made);
        return made;
    }();
    return *pool;
}

Pool& blocking() {
    static Pool* pool = [] {
        auto* made = new Pool(blocking_threads, "blocking");
        blocking_made.store(made);
        return made;
    }();
    return *pool;
}

}  // namespace

boost::asio::io_context& io() { return run_time().io; }

void post_blocking(std::function<void()> job) {
    boost::asio::post(blocking().io, [job = std::move(job)] {
        try {
            job();
        } catch (...) {
            // A job's failure is its own; the pool goes on.
        }
    });
}

void spawn(std::function<void()> task) {
    boost::asio::post(io(), [task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // A task's failure is its own; the run time goes on.
        }
    });
}

void shut_down() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The run time first: its tasks hand work to the blocking pool, never the other way round.
        if (Pool* pool = run_time_made.load()) pool->stop(runtime_join_limit);
        if (Pool* pool = blocking_made.load()) pool->stop(blocking_join_limit);
    });
}

}  // namespace runtime
