#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>

#include <thread>

namespace runtime {
namespace {

// Few threads: the tasks wait on sockets and timers, blocking work goes elsewhere.
constexpr int runtime_threads = 2;
// Enough for the agent link's four ask jobs at once beside its own short jobs and the page's commands.
constexpr int blocking_threads = 8;

struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};

    Runtime() {
        for (int i = 0; i < runtime_threads; ++i) {
            std::thread([this] {
                pthread_setname_np(pthread_self(), "runtime");
                io.run();
            }).detach();
        }
    }
};

Runtime& instance() {
    // Never destroyed: its threads serve until the process ends.
    static Runtime* runtime = new Runtime;
    return *runtime;
}

}  // namespace

boost::asio::io_context& io() { return instance().io; }

void post_blocking(std::function<void()> job) {
    // Never destroyed: jobs may still be queued when the process ends.
    static auto* pool = new boost::asio::thread_pool(blocking_threads);
    boost::asio::post(*pool, [job = std::move(job)] {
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

}  // namespace runtime
