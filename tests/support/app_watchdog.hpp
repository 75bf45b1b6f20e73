#pragma once
// Runs the shell's application in a test with an upper bound that only a hang reaches: a page that never
// does what the test waits for fails the test and ends the loop, instead of hanging the whole run.

#include "platform/shell.hpp"

#include <glib.h>

#include <gtest/gtest.h>

namespace test_support {

// Runs `app` until it exits and gives its exit code; after a minute it fails the test with
// "watchdog: <what>" and exits the application with 99.
inline int run_with_watchdog(shell::App& app, const char* what = "the page did not finish") {
    struct Watch {
        shell::App* app;
        const char* what;
        bool fired = false;
    } watch{&app, what};
    guint watchdog = g_timeout_add_seconds(
        60,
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
