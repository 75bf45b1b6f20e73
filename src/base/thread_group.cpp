#include "base/thread_group.hpp"

#include "platform/failures.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace thread_group {

struct Group::State {
    struct Entry {
        std::thread thread;
        bool ended = false;
    };
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<uint64_t, Entry> entries;
    uint64_t next_id = 0;
    bool closed = false;

    // A thread still in the list here was let go (or is the last holder itself): it is never joined.
    ~State() {
        for (auto& [id, entry] : entries)
            if (entry.thread.joinable()) entry.thread.detach();
    }

    // The threads that ended, out of the list, for joining without the lock.
    std::vector<std::thread> take_ended() {
        std::vector<std::thread> ended;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.ended && it->second.thread.joinable()) {
                ended.push_back(std::move(it->second.thread));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        return ended;
    }
};

namespace {

// A group let go of last by one of its own threads, after that thread's body, finds that thread ended: it
// cannot join itself, and ends on its own.
void join_each(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) {
        if (!thread.joinable()) continue;
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

}  // namespace

Group::Group() : m_state(std::make_shared<State>()) {}

Group::~Group() {
    std::vector<std::thread> ended;
    std::vector<std::thread> running;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        ended = m_state->take_ended();
        for (auto& [id, entry] : m_state->entries)
            if (entry.thread.joinable()) running.push_back(std::move(entry.thread));
    }
    join_each(ended);
    // They hold the state, not the group.
    for (std::thread& thread : running) thread.detach();
}

void Group::start(std::string name, std::function<void()> body) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
        ended = m_state->take_ended();
        uint64_t id = m_state->next_id++;
        // Listed and made under the lock, which the thread takes before its body runs: a body that joins its
        // own group (the program's end does) finds itself in the list, and one that ends at once finds its
        // entry.
        auto listed = m_state->entries.emplace(id, State::Entry{}).first;
        try {
            listed->second.thread = std::thread([state = m_state, id, name = std::move(name), body = std::move(body)] {
                { std::lock_guard until_listed(state->mutex); }
                pthread_setname_np(pthread_self(), name.c_str());
                try {
                    body();
                } catch (...) {
                    // A body's failure is its own; its owner still joins the thread.
                    platform::failures::report_current(fmt::format("thread {}: its body failed", name));
                }
                std::lock_guard lock(state->mutex);
                if (auto found = state->entries.find(id); found != state->entries.end()) found->second.ended = true;
                state->changed.notify_all();
            });
        } catch (...) {
            m_state->entries.erase(listed);
            throw;
        }
    }
    join_each(ended);
}

bool Group::join_all(std::chrono::nanoseconds limit) {
    std::vector<std::thread> ended;
    std::vector<std::thread> running;
    bool all = false;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->closed = true;
        // A thread of the group that joins it does not wait for itself.
        auto all_ended = [this] {
            for (const auto& [id, entry] : m_state->entries)
                if (!entry.ended && entry.thread.get_id() != std::this_thread::get_id()) return false;
            return true;
        };
        all = m_state->changed.wait_for(lock, limit, all_ended);
        ended = m_state->take_ended();
        for (auto& [id, entry] : m_state->entries)
            if (!entry.ended && entry.thread.joinable() && entry.thread.get_id() != std::this_thread::get_id())
                running.push_back(std::move(entry.thread));
    }
    join_each(ended);
    for (std::thread& thread : running) thread.detach();
    return all;
}

size_t Group::running() const {
    std::lock_guard lock(m_state->mutex);
    size_t count = 0;
    for (const auto& [id, entry] : m_state->entries)
        if (!entry.ended) ++count;
    return count;
}

}  // namespace thread_group
