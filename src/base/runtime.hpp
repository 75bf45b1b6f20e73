#pragma once
// The process's async run time: one Asio io_context run by a few threads ("runtime"), and the one blocking
// pool ("blocking"), each started on first use. Any thread.

#include <functional>

// Callers that run work on the io_context include <boost/asio/io_context.hpp> themselves; the many that
// only spawn or post are spared Asio's headers.
namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace runtime {

boost::asio::io_context& io();

// Runs `task` on the run time; several tasks may run at the same time. What a task throws is told to the
// platform's failure sink (the log).
void spawn(std::function<void()> task);

// Runs `job` on the blocking pool, the one place for work that waits on files, processes or people. What a
// job throws is told to the platform's failure sink (the log).
void post_blocking(std::function<void()> job);

// The program's end, after the main loop: stops the io_context, then the blocking pool, and joins their
// threads (a blocking job still running after a few seconds is let go with the process). What is queued
// and has not begun never runs. A pool nothing used is not made for this; one first used after it runs
// nothing.
void shut_down();

// A thread whose work cannot be cut short (a library's loading) was let go at the end rather than waited
// for. Any thread.
void note_let_go();

// Whether the end let a thread go: one noted above, or a pool's thread still running past shut_down's
// limits. The process then leaves without its static teardown, which such a thread may still be using.
bool let_go_at_end();

}  // namespace runtime
