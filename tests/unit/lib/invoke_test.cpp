/*
 * Checks how a page's command call is judged and answered. One part decides whether an address is
 * the app's own page; the rest sends calls through lib::dispatch, which looks the name up in the
 * table, reads the arguments, applies the guard and then does the work. A false return means that
 * the name is not in the table and the call is left to the shell. Commands have to be registered
 * before they are dispatched, so each table test registers its own first, under names that start
 * with "table_".
 */
#include "lib/invoke.hpp"

#include "base/runtime.hpp"
#include "lib/own_commands.hpp"
#include "support/invoke_capture.hpp"
#include "support/waits.hpp"

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::make_invoke;

using test_support::frontend;

// Only the frontend address is replaced, so own-page checks compare against the address the tests
// use and not the configured one.
lib::AppContext context() {
    lib::AppContext made = lib::build_app_context();
    made.frontend_url = frontend;
    return made;
}

TEST(IsOwnPage, ComparesOriginAndKeepsApiOut) {
    struct Case {
        const char* name;
        const char* frontend;
        const char* address;
        bool own;
    };
    // The excluded prefix is "/api/" with its closing slash: "/api" and "/apix" still count as
    // own, "/api/v1/sso/init" does not. Port 443 written out equals https's default, while 8443
    // makes another origin. A file address is turned down even when it equals the frontend's.
    const Case cases[] = {
        {"root", frontend, "https://app.murmurly.chat/", true},
        {"deep path and query", frontend, "https://app.murmurly.chat/c/42?x=1#y", true},
        {"explicit default port", frontend, "https://app.murmurly.chat:443/chat", true},
        {"host case", frontend, "https://APP.Murmurly.chat/", true},
        {"exactly /api", frontend, "https://app.murmurly.chat/api", true},
        {"/apix is not /api/", frontend, "https://app.murmurly.chat/apix", true},
        {"under /api/", frontend, "https://app.murmurly.chat/api/v1/sso/init", false},
        {"other scheme", frontend, "http://app.murmurly.chat/", false},
        {"other port", frontend, "https://app.murmurly.chat:8443/", false},
        {"other host", frontend, "https://evil.example/", false},
        {"sub-domain", frontend, "https://x.app.murmurly.chat/", false},
        {"opaque data", frontend, "data:text/html,hi", false},
        {"about blank", frontend, "about:blank", false},
        {"file", "file:///srv/index.html", "file:///srv/index.html", false},
        {"not an address", frontend, "::", false},
        {"empty address", frontend, "", false},
        {"no frontend", "", "https://app.murmurly.chat/", false},
        {"loopback dev page", "http://localhost:5173/", "http://localhost:5173/chat", true},
        {"loopback other port", "http://localhost:5173/", "http://localhost:5174/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::is_own_page(c.frontend, c.address), c.own);
    }
}

// The member's initializer runs before the constructor's body, so the context is already built
// when the commands are registered.
class Dispatch : public ::testing::Test {
protected:
    // As the run does before the shell starts.
    Dispatch() { lib::register_own_commands(); }

    lib::AppContext ctx = context();
};

TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
    // Lookup is by the exact name: a capital, a trailing blank or an empty name finds nothing.
    for (const char* name : {"no_such_command", "Ping", "ping ", ""}) {
        SCOPED_TRACE(name);
        auto [invoke, answer] = make_invoke(name, json::object());
        // This copy outlives the invoke that is moved into dispatch, so the check on the answer
        // tells of dispatch alone and not of the last responder going away.
        shell::Responder kept_by_the_shell = invoke.responder;
        EXPECT_FALSE(lib::dispatch(ctx, std::move(invoke)));
        EXPECT_FALSE(answer->given);
    }
}

// A command of the table's own tests: one text argument "x", its guard and refusal, and work that answers
// what it did.
lib::PageCommand probe(lib::Guard guard, std::optional<std::string> refusal, lib::Runs runs = lib::Runs::main_thread) {
    // The reader only checks the arguments and hands back the work as a closure, or the argument's
    // error. That split lets dispatch put the guard between the two.
    return {.read = [](const shell::Invoke& invoke) -> lib::ArgumentsRead {
                auto x = invoke.text("x");
                if (!x) return std::unexpected(x.error());
                // The text is captured by value, since the work runs after the reader has
                // returned, and under Runs::task on the run time.
                return
                    [x = *x](const lib::AppContext&, const shell::Invoke& call) { call.responder.resolve("did " + x); };
            },
            .guard = guard,
            .refusal = std::move(refusal),
            .runs = runs};
}

constexpr const char* foreign = "https://evil.example/";

TEST(PageCommandTable, ReadsTheArgumentsThenGuardsThenWorks) {
    lib::register_command("table_own_page", probe(lib::Guard::own_page, "not yours"));
    lib::register_command("table_main_window", probe(lib::Guard::main_window, std::nullopt));
    lib::register_command("table_anyone", probe(lib::Guard::none, std::nullopt));
    lib::AppContext ctx;
    // The guards under test need no more of the context than this address, so the rest keeps its
    // defaults.
    ctx.frontend_url = frontend;

    struct Case {
        const char* name;
        const char* command;
        json args;
        const char* label;
        const char* url;
        bool ok;
        // On success this is JSON, so a text keeps its quotes ("did 1" with them); on failure it
        // is the bare message.
        const char* payload;
    };
    // The first row fails twice, with no "x" and from a foreign page, and the argument's message
    // shows which check comes first. The own_page guard wants both the main window and the
    // frontend's address, so "call-1" on the frontend is refused; main_window looks at the label
    // alone. A missing refusal text turns the refusal into a successful null.
    const Case cases[] = {
        {"an argument error before the refusal", "table_own_page", json::object(), "call-1", foreign, false,
         "invalid args `x` for command `table_own_page`: command table_own_page missing required key x"},
        {"a foreign page gets the entry's refusal",
         "table_own_page",
         {{"x", "1"}},
         "main",
         foreign,
         false,
         "not yours"},
        {"a secondary window gets the entry's refusal",
         "table_own_page",
         {{"x", "1"}},
         "call-1",
         frontend,
         false,
         "not yours"},
        {"the own page is served", "table_own_page", {{"x", "1"}}, "main", frontend, true, R"("did 1")"},
        {"without a refusal a turned-away caller gets null",
         "table_main_window",
         {{"x", "1"}},
         "call-1",
         frontend,
         true,
         "null"},
        {"and still its argument error",
         "table_main_window",
         {{"x", 2}},
         "call-1",
         frontend,
         false,
         "invalid args `x` for command `table_main_window`: invalid type: integer, expected a string"},
        {"the main window on any page", "table_main_window", {{"x", "1"}}, "main", foreign, true, R"("did 1")"},
        {"no guard", "table_anyone", {{"x", "1"}}, "call-1", foreign, true, R"("did 1")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [invoke, answer] = make_invoke(c.command, c.args, c.label, c.url);
        // True means that the table took the call, not that it succeeded: refusals and argument
        // errors return it too.
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        EXPECT_EQ(answer->count, 1);
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(answer->payload, c.payload);
    }

    // A name that is not in the table is the shell's to answer.
    auto [invoke, answer] = make_invoke("table_own_page_", {{"x", "1"}});
    shell::Responder kept_by_the_shell = invoke.responder;
    EXPECT_FALSE(lib::dispatch(ctx, std::move(invoke)));
    EXPECT_FALSE(answer->given);
}

TEST(PageCommandTable, ATaskCommandAnswersFromTheRunTime) {
    // With Runs::task even an argument error or a refusal, which need no work, must be answered on
    // the run time.
    lib::register_command("table_task", probe(lib::Guard::own_page, "not yours", lib::Runs::task));
    lib::AppContext ctx;
    ctx.frontend_url = frontend;

    struct Reply {
        bool ok = false;
        std::string payload;
        bool on_the_run_time = false;
    };
    struct Case {
        const char* name;
        json args;
        const char* url;
        bool ok;
        const char* payload;
    };
    const Case cases[] = {
        {"its work", {{"x", "1"}}, frontend, true, R"("did 1")"},
        {"its argument error", json::object(), foreign, false,
         "invalid args `x` for command `table_task`: command table_task missing required key x"},
        {"its refusal", {{"x", "1"}}, foreign, false, "not yours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the responder, because the assertion on the wait may leave the test while a
        // late answer can still arrive and needs a living promise.
        auto replied = std::make_shared<std::promise<Reply>>();
        shell::Invoke invoke;
        invoke.command = "table_task";
        invoke.window_label = "main";
        invoke.url = c.url;
        invoke.payload = c.args;
        invoke.responder = shell::Responder([replied](bool ok, std::string payload) {
            // Asked inside the callback, as the executor can only tell about the thread that is
            // asking. A second answer would make set_value throw.
            replied->set_value({ok, std::move(payload), runtime::io().get_executor().running_in_this_thread()});
        });
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        std::future<Reply> reply = replied->get_future();
        // An assertion, not an expectation: without an answer the get() below would block for
        // good.
        ASSERT_EQ(reply.wait_for(test_support::wait_limit), std::future_status::ready);
        Reply got = reply.get();
        EXPECT_TRUE(got.on_the_run_time);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.payload, c.payload);
    }
}
}  // namespace
