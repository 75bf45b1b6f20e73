#pragma once
// The process's async run time: one Asio io_context run by a few threads ("runtime"), and the one blocking
// pool ("blocking"), each started on first use. Any thread.

#include <functional>

#include <boost/asio/io_context.hpp>

namespace runtime {

boost::asio::io_context& io();

// Runs `task` on the run time; several tasks may run at the same time.
void spawn(std::function<void()> task);

// Runs `job` on the blocking pool, the one place for work that waits on files, processes or people.
void post_blocking(std::function<void()> job);

// Stops the io_context and joins its threads (the program's end, after the main loop): what is queued
// later never runs. The blocking pool goes on to the process's end.
void shut_down();

}  // namespace runtime
