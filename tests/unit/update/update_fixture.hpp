/*
 * Gives the update tests a fixture that puts the process-wide records of updates_flow into a known
 * state before and after each test. SetUp installs a hand-moved clock, resets the records and
 * catches panels and offers in vectors; a test then drives updates_flow and reads back what it
 * showed, offered and logged. The two vectors share one mutex, because a check may call back from
 * another thread. The callbacks and the clock belong to the fixture object, so TearDown has to
 * detach them before it is destroyed.
 */
#pragma once
// What the update tests share: a clock whose wall and uptime move apart, the process-wide update records
// put back to their start, the log in a temporary HOME and the panels the check shows.

#include "base/clocks.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/temp_home.hpp"
#include "update/updates_flow.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace update_test {

// Wall time (CLOCK_REALTIME's stand-in) and uptime (CLOCK_MONOTONIC's, which stands still while the machine
// sleeps) move separately.
class SplitClock final : public clocks::Clock {
public:
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::time_point(std::chrono::nanoseconds(m_wall.load()));
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_uptime.load()));
    }
    void awake(std::chrono::nanoseconds span) {
        m_wall += span.count();
        m_uptime += span.count();
    }
    void asleep(std::chrono::nanoseconds span) { m_wall += span.count(); }
    // A negative span sets the wall clock back while uptime stands still.
    void wall_jump(std::chrono::nanoseconds span) { m_wall += span.count(); }

private:
    std::atomic<int64_t> m_wall{1'700'000'000'000'000'000};
    std::atomic<int64_t> m_uptime{1'000'000'000'000};
};

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        updates_flow::set_clock(m_clock);
        reset();
        (void)test_support::open_app_log(m_home.path());
        updates_flow::set_panel_presenter([this](const updates_flow::PanelContent& content) {
            std::lock_guard lock(m_mutex);
            m_panels.push_back(content);
            return updates_flow::PanelAnswer{};
        });
        updates_flow::set_offer([this](bool asked) {
            std::lock_guard lock(m_mutex);
            m_offers.push_back(asked);
        });
    }
    void TearDown() override {
        // The records are put back while the test's clock is still installed; the real clock comes
        // last, before m_clock is destroyed.
        reset();
        updates_flow::set_panel_presenter({});
        updates_flow::set_offer({});
        updates_flow::set_check_env({});
        updates_flow::set_clock(clocks::real());
    }
    static void reset() {
        // The sinks go first: a test's sink may capture a vector on the test's own stack, which is
        // gone when TearDown runs, and the set_state below would call into it.
        updates_flow::set_menu_sink({});
        updates_flow::set_button_sink({});
        updates_flow::set_state(updates_flow::UpdateState::idle(), false);
        updates_flow::clear_staged();
        updates_flow::set_installed_info(std::nullopt);
        updates_flow::set_relaunch_record(std::nullopt);
        updates_flow::release_busy();
    }
    std::string log() const {
        // Reads the file anew on each call, so a test can look again after each step.
        std::ifstream in(test_support::app_log(m_home.path()));
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    std::vector<std::string> panel_titles() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> titles;
        for (const auto& panel : m_panels) titles.push_back(panel.title);
        return titles;
    }
    std::vector<updates_flow::PanelContent> panels() {
        std::lock_guard lock(m_mutex);
        return m_panels;
    }
    std::vector<bool> offers() {
        std::lock_guard lock(m_mutex);
        return m_offers;
    }

    SplitClock m_clock;
    test_support::TempHome m_home;
    std::mutex m_mutex;
    std::vector<updates_flow::PanelContent> m_panels;
    std::vector<bool> m_offers;
};

}  // namespace update_test
