#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <thread>

namespace runtime {
namespace {

// Few threads: the tasks wait on sockets and timers, blocking work goes elsewhere.
constexpr int runtime_threads = 2;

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
