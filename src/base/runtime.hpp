#pragma once
// The process's async run time: one Asio io_context run by a few threads, and the one blocking pool,
// each started on first use and kept for the life of the process. Any thread.

#include <functional>

#include <boost/asio/io_context.hpp>

namespace runtime {

boost::asio::io_context& io();

// Runs `task` on the run time; several tasks may run at the same time.
void spawn(std::function<void()> task);

// Runs `job` on the blocking pool, the one place for work that waits on files, processes or people.
void post_blocking(std::function<void()> job);

}  // namespace runtime
