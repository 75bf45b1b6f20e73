#pragma once
// A fixture for end-to-end tests of the real program on an Xvfb of its own, against the stand-in backend:
// the program as the person launches it (once more, too), its page's results, and the test's own
// connection to its X server. Include it after the test framework: Xlib's macros (Bool, None, Status) would
// rename the framework's names.

#include "e2e/e2e_paths.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include "support/x_windows.hpp"

// The shown window of `title` once `wanted` holds for it (nothing: not shown), or what there is at the
// deadline.
inline std::optional<test_support::ShownWindow> wait_for_window(Display* x, const std::string& title,
                                                         const std::function<bool(const std::optional<test_support::ShownWindow>&)>& wanted) {
    std::optional<test_support::ShownWindow> found;
    test_support::eventually([&] { return wanted(found = test_support::shown_window(x, title)); },
                             test_support::page_wait);
    return found;
}

inline bool shown(const std::optional<test_support::ShownWindow>& window) { return window.has_value(); }
inline bool gone(const std::optional<test_support::ShownWindow>& window) { return !window.has_value(); }

class ProgramOnXvfb : public ::testing::Test {
protected:
    ProgramOnXvfb() : m_xvfb(m_home.path() / "xvfb.txt") {}
    ~ProgramOnXvfb() override {
        if (m_x != nullptr) XCloseDisplay(m_x);
    }
    void SetUp() override { ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start"; }

    // No session bus (no file manager to show items, so a reveal goes to the opener), except in a private one
    // of dbus-run-session where the test asks for it.
    bool on_a_session_bus() const { return std::getenv("MURMURLY_E2E_BUS") != nullptr; }

    // Starts the program with `extra` in its environment and `arguments` on its command line. The system
    // opener is a fake that writes down what it was handed.
    void start_program(std::vector<std::string> extra, const std::vector<std::string>& arguments = {}) {
        extra.insert(extra.begin(), test_support::session_bus(on_a_session_bus()));
        extra.push_back(test_support::fake_opener(m_home));
        m_env = test_support::program_env(m_home, m_xvfb.display(), m_backend, std::move(extra));
        m_program.emplace(m_home, m_env, e2e_paths::program(), arguments);
        ASSERT_TRUE(m_program->started());
    }

    // The program once more, as the person launches it again; its wait status once it has ended.
    std::optional<int> launch_again() {
        return test_support::run_to_end({e2e_paths::program()}, m_env, m_home.path() / "second-output.txt");
    }

    std::string output() const { return m_program ? m_program->output() : ""; }

    // The test's own connection to the program's X server, as a window manager has one.
    Display* display() {
        if (m_x == nullptr) m_x = XOpenDisplay(m_xvfb.display().c_str());
        return m_x;
    }

    nlohmann::json result(const std::string& name) {
        return test_support::page_result(m_backend, name, *m_program);
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    test_support::MessengerBackend m_backend;
    std::vector<std::string> m_env;
    std::optional<test_support::Program> m_program;
    Display* m_x = nullptr;
};
