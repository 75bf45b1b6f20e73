#pragma once
// Runs the shell's application in a test with an upper bound that only a hang reaches: a page that never
// does what the test waits for fails the test and ends the loop, instead of hanging the whole run.

#include "platform/shell.hpp"

#include <glib.h>

#include <gtest/gtest.h>

namespace test_support {

// Runs `app` until it exits and gives its exit code; after `watchdog_limit_s` seconds it fails the test with
// "watchdog: <what>" and exits the application with 99. The limit covers a whole run, in which a page may
// start WebKit's processes and pass several large messages: on a machine whose every core is busy that
// took up to two minutes, so it lies well past that and below CTest's limit for these tests.
inline constexpr guint watchdog_limit_s = 240;

inline int run_with_watchdog(shell::App& app, const char* what = "the page did not finish") {
    struct Watch {
        shell::App* app;
        const char* what;
        bool fired = false;
    } watch{&app, what};
    guint watchdog = g_timeout_add_seconds(
        watchdog_limit_s,
        +[](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            ADD_FAILURE() << "watchdog: " << watch->what;
            watch->fired = true;
            watch->app->exit(99);
            return G_SOURCE_REMOVE;
        },
        &watch);
    int code = app.run();
    if (!watch.fired) g_source_remove(watchdog);
    return code;
}

}  // namespace test_support
