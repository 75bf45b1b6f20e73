#pragma once
// Threads that one owner starts, names and joins before it goes. Any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace thread_group {

class Group {
public:
    Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    // Joins what has ended and lets the rest go: an owner that joins waits with join_all first.
    ~Group();

    // Runs `body` on a new thread named `name` (at most 15 characters); an exception `body` throws ends
    // only its thread and is told to the platform's failure sink (the log). The thread is in the group
    // before `body` begins, so a body may join its own group. Threads that have ended are joined here, so a
    // long-lived group holds only its running ones. Throws std::system_error when no thread can be made, and
    // once join_all has run.
    void start(std::string name, std::function<void()> body);

    // Takes no more threads, waits at most `limit` for the running ones to end and joins every one that
    // ended; true when all did. The owner tells its threads to stop first. One still running after the
    // limit is let go with the process rather than holding up the program's end.
    bool join_all(std::chrono::nanoseconds limit);

    size_t running() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace thread_group
