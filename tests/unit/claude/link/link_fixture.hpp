#pragma once
// What the link's tests share: a clean process-wide link state, a temp HOME with the app log in it, and
// an io_context thread whose strand runs the link.

#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/claude_link_dispatch.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/link/claude_link_book.hpp"
#include "claude/link/claude_link_conn.hpp"
#include "claude/link/claude_link_life.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_run.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/fake_agent_service.hpp"
#include "support/link_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace link_test {

inline void reset_link_records() {
    claude_link_state::reset_link_state();
    claude_link_state::lock_link()->max_frame_bytes = claude_link_state::default_max_frame_bytes;
    claude_run::lock_turns()->turns.clear();
    claude_link_awake::lock_awake()->sessions.clear();
    claude_link_state::on_the_line().store(false);
    claude_link_state::primary_flag().store(false);
    claude_link_state::state_changed().store(false);
    claude_link::cli_status_changed().store(false);
    claude_link_state::state_kick().try_take();
    claude_link::link_kick().try_take();
    claude_link_dispatch::ask_counter().store(0);
    claude_host_state::host_state_lock()->kept = claude_host_state::Kept{};
}

class LinkFixture : public ::testing::Test {
protected:
    LinkFixture() : m_work(boost::asio::make_work_guard(m_io)), m_strand(boost::asio::make_strand(m_io)) {
        (void)test_support::open_app_log(m_home.path());
        reset_link_records();
        m_thread = std::thread([this] {
            m_io.run();
            m_ran_out.set_value();
        });
    }
    ~LinkFixture() override {
        m_work.reset();
        // Every link task has ended by now; an operation the WebSocket layer still holds open must not
        // keep the test from ending.
        if (m_ran_out.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) m_io.stop();
        m_thread.join();
        reset_link_records();
    }

    std::string log() const {
        std::error_code error;
        if (!std::filesystem::exists(test_support::app_log(m_home.path()), error)) return {};
        return test_support::read_file(test_support::app_log(m_home.path()));
    }

    claude_link::LinkPrep prep_for(const test_support::FakeAgentService& service) const {
        claude_link::LinkPrep prep;
        prep.origin = service.origin();
        prep.url = service.url();
        prep.token = "mmd-secret";
        prep.hello.set_device_id(7);
        return prep;
    }

    // A connection's environment on the real records and the real dispatcher, with `m_dispatch`'s jobs.
    claude_link_conn::ConnEnv env(std::chrono::nanoseconds second = std::chrono::milliseconds(20)) const {
        return test_support::link_conn_env(m_dispatch, second);
    }

    std::future<claude_link_conn::End> start(claude_link::LinkPrep prep, claude_link_conn::ConnEnv env) {
        return boost::asio::co_spawn(
            m_strand,
            [prep = std::move(prep), env = std::move(env)]() -> boost::asio::awaitable<claude_link_conn::End> {
                co_return co_await claude_link_conn::run_connection(prep, env);
            },
            boost::asio::use_future);
    }

    std::future<void> start_life(claude_link_life::LinkEnv env) {
        return boost::asio::co_spawn(m_strand, claude_link_life::run(std::move(env)), boost::asio::use_future);
    }

    test_support::TempHome m_home;
    claude_link_dispatch::DispatchEnv m_dispatch;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    std::promise<void> m_ran_out;
    std::thread m_thread;
};

// Waits for a future with a generous limit: a hang fails the test instead of blocking the suite.
template <typename T>
T await(std::future<T>& future, std::chrono::seconds limit = test_support::wait_limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
    }
    return future.get();
}

}  // namespace link_test
