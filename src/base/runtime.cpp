#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <mutex>
#include <thread>
#include <vector>

namespace runtime {
namespace {

// Few threads: the tasks wait on sockets and timers, blocking work goes elsewhere.
constexpr int runtime_threads = 2;
// Enough for the agent link's four ask jobs at once beside its own short jobs and the page's commands.
constexpr int blocking_threads = 8;

// An io_context and the named threads that run it.
struct Pool {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;

    Pool(int count, const char* name) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, name] {
                pthread_setname_np(pthread_self(), name);
                io.run();
            });
        }
    }
};

// Never destroyed: a handler still queued at the end may refer to it, and it is never run again.
Pool& run_time() {
    static Pool* pool = new Pool(runtime_threads, "runtime");
    return *pool;
}

// Not joined at the end: a job may wait on a process, the network or a person for as long as it likes, and
// the program's end must not wait for it. Its threads go with the process.
Pool& blocking() {
    static Pool* pool = new Pool(blocking_threads, "blocking");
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
        Pool& pool = run_time();
        // Its handlers only wait on sockets and timers, so each ends promptly once the context is stopped.
        pool.io.stop();
        for (std::thread& thread : pool.threads)
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    });
}

}  // namespace runtime
