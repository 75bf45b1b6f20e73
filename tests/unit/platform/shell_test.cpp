/*
 * Drives the shell without a web page: bridge messages are built as text and read into invokes,
 * responders answer into a recorded Answer, and a Builder's composition feeds an App whose hooks
 * are run by hand. The later tests cover what surrounds the GLib main loop: exceptions stopped at
 * C frames, the environment handed to child processes, and which thread may wait for the loop.
 * Where a closure needs the loop, the test's own thread is the main one and turns the default
 * context itself. The last test ends the loop and checks that later waiters get an error.
 */
#include "platform/shell.hpp"

#include "app/program_plugins.hpp"
#include "base/process.hpp"
#include "lib/run.hpp"
#include "platform/linux/menu_gtk.hpp"
#include "platform/update_button.hpp"
#include "support/gtk_on_xvfb.hpp"
#include "support/invoke_capture.hpp"
#include "support/told_failures.hpp"
#include "support/waits.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using test_support::make_invoke;

// Turns a success into a fixed text, so a table row that should have failed shows up as a plain
// mismatch; calling error() on a result that holds a value would be undefined.
template <class T>
std::string error_of(const std::expected<T, std::string>& read) {
    return read.has_value() ? "read a value" : read.error();
}

TEST(InvokeArguments, ReadByKindWithTheShellsErrors) {
    auto [invoke, answer] = make_invoke(
        "cmd", {{"text", "t"}, {"flag", true}, {"count", 7}, {"negative", -7}, {"real", 1.5}, {"nothing", nullptr}});
    EXPECT_EQ(invoke.text("text").value(), "t");
    EXPECT_EQ(invoke.boolean("flag").value(), true);
    EXPECT_EQ(invoke.whole("count").value(), 7u);
    EXPECT_EQ(invoke.number("real").value(), 1.5);
    EXPECT_EQ(invoke.number("negative").value(), -7);
    // The readers ending in _or_null treat an explicit null and an absent key alike, as nullopt.
    // The plain readers make an error of both, as the rows for "absent" and "nothing" below show.
    EXPECT_EQ(invoke.text_or_null("nothing").value(), std::nullopt);
    EXPECT_EQ(invoke.text_or_null("absent").value(), std::nullopt);
    EXPECT_EQ(invoke.whole_or_null("absent").value(), std::nullopt);
    EXPECT_EQ(invoke.whole_or_null("count").value(), std::optional<uint64_t>(7));

    struct Case {
        const char* name;
        std::string read;
        const char* error;
    };
    // The reads happen while the table is built, so each row already holds its error text. A wrong
    // kind names what was found and what was expected; a missing key has a wording of its own.
    const Case cases[] = {
        {"missing", error_of(invoke.boolean("absent")),
         "invalid args `absent` for command `cmd`: command cmd missing required key absent"},
        {"text as bool", error_of(invoke.boolean("text")),
         "invalid args `text` for command `cmd`: invalid type: string, expected a boolean"},
        {"negative as whole", error_of(invoke.whole("negative")),
         "invalid args `negative` for command `cmd`: invalid type: integer, expected a whole number that is not "
         "negative"},
        {"real as whole", error_of(invoke.whole("real")),
         "invalid args `real` for command `cmd`: invalid type: floating point, expected a whole number that is not "
         "negative"},
        {"null as text", error_of(invoke.text("nothing")),
         "invalid args `nothing` for command `cmd`: invalid type: null, expected a string"},
        {"flag as text or null", error_of(invoke.text_or_null("flag")),
         "invalid args `flag` for command `cmd`: invalid type: boolean, expected a string or null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read, c.error);
    }
}

TEST(InvokeArguments, HeadersAreFoundInAnyCase) {
    // The name is stored in lower case and asked for in mixed case, so the lookup has to ignore
    // case rather than expect callers to normalise it.
    auto [raw, ignored] = test_support::make_raw_invoke("cmd", "bytes", {{"sound-id", "12"}});
    EXPECT_EQ(raw.header("Sound-ID"), std::optional<std::string>("12"));
    EXPECT_EQ(raw.header("other"), std::nullopt);
    auto [with_json, ignored_too] = make_invoke("cmd", json::array());
    // The same lookup has to work for an invoke with a JSON body, whose headers are kept in
    // json_headers.
    with_json.json_headers["sound-id"] = "3";
    EXPECT_EQ(with_json.header("SOUND-ID"), std::optional<std::string>("3"));
}

// A bridge message from the page at "https://app.murmurly.chat/c".
std::string message(std::string_view form, std::string_view call, std::string_view body) {
    return "https://app.murmurly.chat/c\n" + std::string(form) + "\n" + std::string(call) + "\n" + std::string(body);
}

// The header is spelled Sound-Id here so that reading it back as "sound-id" also proves the case
// rule for headers that came through the bridge.
constexpr std::string_view ping_call = R"({"cmd":"ping","headers":{"Sound-Id":"7"}})";

// A message is four parts parted by newlines: page address, form, call and body. The form decides
// how the body is read, as JSON text or as base64 bytes, and exactly that accessor then yields a
// body.
TEST(BridgeMessage, ReadsTheCallTheFrameAndEitherBody) {
    auto json_call = shell::read_bridge_message(message("json", ping_call, R"({"nonce":"n","deep":[[1]]})"));
    ASSERT_TRUE(json_call.has_value()) << json_call.error();
    EXPECT_EQ(json_call->command, "ping");
    EXPECT_EQ(json_call->url, "https://app.murmurly.chat/c");
    EXPECT_EQ(*json_call->json(), json({{"nonce", "n"}, {"deep", {{1}}}}));
    EXPECT_EQ(json_call->header("sound-id"), std::optional<std::string>("7"));

    auto raw_call = shell::read_bridge_message(message("raw", ping_call, "AAH/"));
    ASSERT_TRUE(raw_call.has_value()) << raw_call.error();
    ASSERT_NE(raw_call->raw(), nullptr);
    // "AAH/" stands for the six-bit values 0, 0, 7 and 63, which join to the bytes 00 01 ff. The
    // length is given because the first byte is zero and would otherwise end the string at once.
    EXPECT_EQ(raw_call->raw()->bytes, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(raw_call->header("Sound-Id"), std::optional<std::string>("7"));

    // The longest raw body that is still taken. With the limit of 4194304 bytes, (4194304 + 2) / 3
    // * 4 is 5592408 characters: 5592404 of them decode to 4194303 bytes and the closing "AA=="
    // adds one more, which lands exactly on the limit.
    auto largest = shell::read_bridge_message(
        message("raw", ping_call, std::string((shell::max_raw_body_bytes + 2) / 3 * 4 - 4, 'A') + "AA=="));
    ASSERT_TRUE(largest.has_value()) << largest.error();
    ASSERT_NE(largest->raw(), nullptr);
    EXPECT_EQ(largest->raw()->bytes.size(), shell::max_raw_body_bytes);
}

// A refused body does not fail the message. The invoke still comes back with its command, but with
// neither kind of body, and the reason is returned when the command reads an argument.
TEST(BridgeMessage, ArgumentsItDoesNotTakeAnswerTheArgumentError) {
    const std::string over =
        "invalid args `nonce` for command `ping`: the arguments are larger than the shell takes "
        "(4194304 bytes raw, 16777218 as JSON)";
    const std::string deep = "invalid args `nonce` for command `ping`: nested deeper than 128 levels";
    struct Case {
        const char* name;
        std::string message;
        std::string error;
    };
    // In the lone surrogate row, column 18 is the letter b, the first character after the escape,
    // where the second half of the pair should have begun. In the last row 5592408 characters
    // without padding would decode to 4194306 bytes, two over the limit; as "!" is no base64
    // character, an attempt to decode it would give another error than the expected one.
    const Case cases[] = {
        {"a million levels", message("json", ping_call, std::string(1000000, '[') + std::string(1000000, ']')), deep},
        {"one level past the limit", message("json", ping_call, std::string(129, '[') + std::string(129, ']')), deep},
        {"lone surrogate", message("json", ping_call, R"({"nonce":"a\ud800b"})"),
         "invalid args `nonce` for command `ping`: not JSON: parse error at line 1, column 18: syntax error while "
         "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"marked over by the bridge", message("over", ping_call, ""), over},
        // Not read at all: text that is no JSON past the limit is refused for its size.
        {"text past the limit", message("json", ping_call, std::string(shell::max_arguments_bytes + 1, 'x')), over},
        // Not decoded at all: its size alone refuses it.
        {"raw past the limit", message("raw", ping_call, std::string((shell::max_raw_body_bytes + 3) / 3 * 4, '!')),
         over},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = shell::read_bridge_message(c.message);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->json(), nullptr);
        EXPECT_EQ(read->raw(), nullptr);
        // The argument asked for is the one named in the expected texts, since a fault of the
        // whole body belongs to no single argument.
        EXPECT_EQ(error_of(read->text("nonce")), c.error);
    }
    // 128 levels are still arguments.
    auto limit = shell::read_bridge_message(message("json", ping_call, std::string(128, '[') + std::string(128, ']')));
    // Together with the row of 129 levels above this fixes the boundary: 128 is the last depth
    // that is read.
    ASSERT_TRUE(limit.has_value());
    EXPECT_NE(limit->json(), nullptr);
}

// A fault inside the value of one argument names that argument, whichever argument the command asks for.
TEST(BridgeMessage, AFaultInOneArgumentNamesThatArgument) {
    struct Case {
        const char* name;
        std::string arguments;
        std::string named;
    };
    // In the first four rows "nonce" is intact or absent and the fault sits under "text", at its
    // top or further in. The row with a list has a complete nested object before the fault, so its
    // inner key "a" must not be taken for the argument's name.
    const Case cases[] = {
        {"a later argument", R"({"nonce":"n","text":"a\ud800b"})", "text"},
        {"deep inside an argument", R"({"nonce":"n","text":{"inner":["\ud800"]}})", "text"},
        {"past a nested argument", R"({"list":[{"a":1}],"text":"\udc00"})", "text"},
        {"too deep inside an argument", R"({"nonce":"n","text":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "text"},
        // No argument is at fault when a key itself is unreadable or the arguments are no object.
        {"in a key", R"({"nonce":"n","\ud800":1})", "nonce"},
        {"in an array", R"(["\ud800"])", "nonce"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = shell::read_bridge_message(message("json", ping_call, c.arguments));
        ASSERT_TRUE(read.has_value()) << read.error();
        // Asks for "nonce" in each row, so an error that names "text" can only come from where the
        // fault was found, and one that names "nonce" is the fallback to the argument asked for.
        std::string error = error_of(read->text("nonce"));
        // Just the beginning is compared, because the rest differs between a syntax fault and too
        // much nesting.
        EXPECT_TRUE(error.starts_with("invalid args `" + c.named + "` for command `ping`: ")) << error;
    }
}

TEST(BridgeMessage, MessagesTheBridgeNeverSendsAreRefused) {
    struct Case {
        const char* name;
        std::string message;
        const char* refusal;
    };
    // Here the read itself fails and there is no invoke, unlike a faulty argument body. The first
    // row has two newlines where three are needed to part the four pieces. "AAH" has three
    // characters, while padded base64 comes in groups of four, and "A*==" has a character outside
    // the alphabet.
    const Case cases[] = {
        {"no body line", "https://app.murmurly.chat/\njson\n{\"cmd\":\"ping\"}", "the invoke is not readable"},
        {"unknown form", message("xml", ping_call, "{}"), "the invoke is not readable"},
        {"call past its limit", message("json", std::string(shell::max_call_bytes + 1, ' '), "{}"),
         "the invoke is not readable"},
        {"no command", message("json", R"({"headers":{}})", "{}"), "the invoke names no command"},
        {"command not text", message("json", R"({"cmd":5})", "{}"), "the invoke names no command"},
        {"call not JSON", message("json", "cmd", "{}"), "the invoke names no command"},
        {"body not base64", message("raw", ping_call, "A*=="), "the body is not readable"},
        {"base64 cut short", message("raw", ping_call, "AAH"), "the body is not readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = shell::read_bridge_message(c.message);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.refusal);
    }
}

TEST(Responder, OnlyTheFirstAnswerCountsAndADroppedOneRejects) {
    auto [invoke, answer] = make_invoke("cmd", json::object());
    // Copies of a responder share one answer: the copy resolves first, so the rejection through
    // the original below must change neither the count nor the payload.
    shell::Responder copy = invoke.responder;
    copy.resolve(json::array({1, 2}));
    invoke.responder.reject("late");
    EXPECT_EQ(answer->count, 1);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->payload, "[1,2]");

    // Kept outside the block so that the recorded answer outlives the invoke and can be looked at
    // afterwards.
    std::shared_ptr<test_support::Answer> dropped;
    {
        // The invoke and its responder die at the end of this block without having answered. That
        // must reject, or the page would wait for a reply that never comes.
        auto made = make_invoke("cmd", json::object());
        dropped = made.second;
    }
    EXPECT_EQ(dropped->count, 1);
    EXPECT_FALSE(dropped->ok);
    EXPECT_EQ(dropped->payload, "the command gave no answer");
}

TEST(Responder, KeepsTheKeyOrderOfObjects) {
    auto [invoke, answer] = make_invoke("cmd", json::object());
    // An ordered_json keeps keys as they were inserted, while the plain json type sorts them.
    // Converting to the plain type on the way would give {"a":2,"z":1}.
    nlohmann::ordered_json value;
    value["z"] = 1;
    value["a"] = 2;
    invoke.responder.resolve(value);
    EXPECT_EQ(answer->payload, R"({"z":1,"a":2})");
}

// Leaves the hooks unset, so the code that runs them has to pass over a plugin without one.
shell::Plugin named_only(std::string name) {
    shell::Plugin plugin;
    plugin.name = std::move(name);
    return plugin;
}

// The builder runs the plugins' setup hooks in registration order, then the application's; the first
// failure stops the rest.
TEST(Builder, SetupHooksRunInRegistrationOrder) {
    std::vector<std::string> ran;
    // Makes a plugin whose setup hook notes its name in ran and then fails if asked to. The hook
    // copies name and fail, because the parameters are gone by the time it runs; ran is held by
    // reference and must outlive the apps.
    auto recording = [&ran](std::string name, bool fail = false) {
        shell::Plugin plugin;
        plugin.name = name;
        plugin.setup = [&ran, name, fail](shell::App&) -> std::expected<void, std::string> {
            ran.push_back(name);
            if (fail) return std::unexpected("broken");
            return {};
        };
        return plugin;
    };
    shell::Builder builder;
    // Registered as b, then a, so that a run sorted by name would not pass. The plugin in between
    // has no hook and leaves no trace in ran.
    builder.plugin(recording("b")).plugin(named_only("no-setup")).plugin(recording("a"));
    builder.setup([&ran](shell::App&) -> std::expected<void, std::string> {
        ran.push_back("app");
        return {};
    });
    shell::App app({"app.test", "Test", "1"}, builder.composition());
    EXPECT_TRUE(app.run_setup_hooks().has_value());
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "app"}));

    // Emptied so that the second half sees just its own hooks: "first" and "broken" run, while
    // "never" and the application's hook must not.
    ran.clear();
    shell::Builder failing;
    failing.plugin(recording("first")).plugin(recording("broken", true)).plugin(recording("never"));
    failing.setup([&ran](shell::App&) -> std::expected<void, std::string> {
        ran.push_back("app");
        return {};
    });
    shell::App broken({"app.test", "Test", "1"}, failing.composition());
    auto result = broken.run_setup_hooks();
    ASSERT_FALSE(result.has_value());
    // The first "broken" is the plugin's name and the last is the error its hook returned.
    EXPECT_EQ(result.error(), "plugin broken failed to set up: broken");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "broken"}));
}

TEST(Plugins, RegisteredInTheApplicationsOrder) {
    shell::Builder builder;
    lib::register_plugins(builder, lib::build_app_context(), program_plugins::in_order({}));
    // Compares the whole list, so a plugin added, dropped or moved fails here. The order has an
    // effect: setup hooks run in it.
    EXPECT_EQ(builder.registrations(),
              (std::vector<std::string>{"menu-event", "dialog", "updater", "murmurly-updates", "murmurly-sso",
                                        "murmurly-lifecycle", "murmurly-notify", "murmurly-titlebar", "murmurly-push",
                                        "murmurly-claude", "murmurly-screen-control", "murmurly-look"}));
    // The updater's settings must reach the composition as well as its plugin being registered;
    // the endpoints have to be those of the application's context.
    ASSERT_TRUE(builder.composition().updater.has_value());
    EXPECT_EQ(builder.composition().updater->endpoints, lib::build_app_context().updater.endpoints);
}

// What the shell must drop on its way back into the main loop's C frames (a hook that throws, a closure
// that another thread waits for, one queued for the loop) is told, with what it said.
TEST(Failures, WhatTheShellDropsIsTold) {
    // The test's thread has to be the main one, because it turns the loop below on behalf of the
    // waiting thread.
    ASSERT_TRUE(shell::is_main_thread());
    test_support::told_failures::listen();
    shell::Plugin thrower = named_only("thrower");
    thrower.run_event = [](shell::App&, shell::RunEvent&) { throw std::runtime_error("a broken hook"); };
    shell::Builder builder;
    builder.plugin(thrower);
    shell::App app({"app.test", "Test", "1"}, builder.composition());
    shell::RunEvent event;
    event.kind = shell::RunEvent::Kind::Reopen;
    app.dispatch_run_event(event);

    std::atomic<bool> waited{false};
    // Needs a thread of its own: run_and_wait is refused on the main thread, and the closure is
    // run by the loop turned below.
    std::thread waiter([&waited] {
        // The result has a value although the closure threw: it says that the closure was run, not
        // that it succeeded. The exception is told instead.
        EXPECT_TRUE(shell::run_and_wait([] { throw std::runtime_error("a broken closure"); }).has_value());
        waited = true;
    });
    // Turns the loop without blocking, so that waited is looked at again even when no event
    // arrives, and sleeps a millisecond when there was nothing to do. Joining straight away would
    // block the thread that has to run the closure.
    while (!waited) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    ASSERT_TRUE(shell::run_on_main([] { throw std::runtime_error("a broken queued closure"); }).has_value());
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    // Nothing signals the end of a queued closure, so its told line is the sign: the loop is
    // turned until three lines are there or the time is up.
    while (test_support::told_failures::lines().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    test_support::told_failures::stop();
    // The order is that of the steps above, since each failure is awaited before the next one is
    // caused.
    EXPECT_EQ(test_support::told_failures::lines(),
              (std::vector<std::string>{"shell: the run-event hook of thrower failed: a broken hook",
                                        "shell: a closure run and waited for failed: a broken closure",
                                        "shell: a closure run on the main loop failed: a broken queued closure"}));
}

// What a person's click runs through GTK's C frames (a menu command, the Update button) and throws stops
// there, and is told with what it said.
class ThrownInAClick : public test_support::GtkOnXvfb {
protected:
    // The listener starts after the display is up and stops before it is taken down, so the
    // fixture's own work falls outside what is recorded.
    void SetUp() override {
        GtkOnXvfb::SetUp();
        test_support::told_failures::listen();
    }
    void TearDown() override {
        test_support::told_failures::stop();
        GtkOnXvfb::TearDown();
    }
};

TEST_F(ThrownInAClick, IsToldWithWhatItSaid) {
    shell::Builder builder;
    // Puts the command's id into the exception, so the expected "no reload" also proves that the
    // clicked item's id reached the handler.
    builder.menu_event_handler([](shell::App&, const std::string& id) { throw std::runtime_error("no " + id); });
    shell::App app({"app.test", "Test", "1"}, builder.composition());

    struct Case {
        std::string name;
        // Makes the widget, clicks it as GTK does, and lets it go.
        std::function<void()> click;
        std::string told;
    };
    // Both rows sink the new widget's floating reference to own it, so that it survives until the
    // explicit destroy and unref at the end. The lists returned by gtk_container_get_children
    // belong to the caller and are freed, but the widgets in them are not. An ASSERT inside a row
    // leaves just its lambda; the comparison in the loop below still runs.
    const Case cases[] = {
        {"a menu command",
         [&app] {
             shell::MenuItem reload;
             reload.id = "reload";
             reload.text = "Reload";
             GtkAccelGroup* keys = gtk_accel_group_new();
             GtkWidget* bar = shell::gtk_menu::build_menu_bar(app, {shell::Menu{"&View", {reload}}}, keys);
             g_object_ref_sink(bar);
             GList* menus = gtk_container_get_children(GTK_CONTAINER(bar));
             GtkWidget* view = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menus->data));
             GList* items = gtk_container_get_children(GTK_CONTAINER(view));
             // Emits the same signal as a click on the item, so the exception has to be stopped
             // before it reaches GTK's frames. Taking the first child twice is enough, as the bar
             // has one menu and that menu one item.
             gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
             g_list_free(items);
             g_list_free(menus);
             gtk_widget_destroy(bar);
             g_object_unref(bar);
             g_object_unref(keys);
         },
         "menu: the command reload failed: no reload"},
        {"the Update button",
         [] {
             GtkWidget* header = gtk_header_bar_new();
             g_object_ref_sink(header);
             platform::update_button::pack_in_header_bar(header, "Update", "",
                                                         [] { throw std::runtime_error("no release"); });
             GtkWidget* button = test_support::find_named(header, platform::update_button::name);
             ASSERT_NE(button, nullptr);
             gtk_button_clicked(GTK_BUTTON(button));
             gtk_widget_destroy(header);
             g_object_unref(header);
         },
         "update button: its click failed: no release"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        // Each row expects exactly one line, so the record has to start anew here.
        test_support::told_failures::listen();
        one.click();
        test_support::settle();
        EXPECT_EQ(test_support::told_failures::lines(), std::vector<std::string>{one.told});
    }
}

// The shell makes its own graphics without Mesa's shader cache unless the person said otherwise, under the
// switch's name or under the older one that Mesa reads when the new one is unset; the programs it starts get
// the person's setting whatever it was, never the shell's. Each row is a process of its own, as the program's
// start is: the switch is set once, first thing.
TEST(ProcessStart, TheShellsShaderCacheSwitchStaysInTheShell) {
    struct Case {
        const char* name;
        const char* given;     // MESA_SHADER_CACHE_DISABLE as the person gave it; nullptr: unset
        const char* older;     // MESA_GLSL_CACHE_DISABLE likewise
        const char* shell;     // both as the shell's own process has them, "-" for unset
        const char* children;  // both as a child started by the program has them
    };
    const Case cases[] = {
        {"the person set neither", nullptr, nullptr, "true|-", "-|-"},
        {"the person turned the cache off", "true", nullptr, "true|-", "true|-"},
        {"the person kept the cache", "false", nullptr, "false|-", "false|-"},
        {"the person turned it off by the older name", nullptr, "true", "-|true", "-|true"},
        {"the person kept it by the older name", nullptr, "false", "-|false", "-|false"},
        {"the person set both", "false", "true", "false|true", "false|true"},
    };
    // In the shell's ${NAME-word} form the word is used when the variable is unset, and here the
    // word is "-". A variable that is set but empty prints as nothing, so unset and empty stay
    // apart.
    const std::string both = R"(printf '%s|%s' "${MESA_SHADER_CACHE_DISABLE--}" "${MESA_GLSL_CACHE_DISABLE--}")";
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        // Carries the child's findings back. Both processes hold both ends after the fork, so the
        // parent has to close its copy of the writing end before it reads; otherwise the end of
        // the stream would never arrive.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // A process for each row keeps the environment changes out of the test program and gives
        // prepare_process() a fresh start. The child leaves through _exit, so it neither returns
        // into the test runner nor runs the exit handlers it inherited.
        pid_t start = ::fork();
        ASSERT_GE(start, 0);
        if (start == 0) {
            ::close(ends[0]);
            ::unsetenv("MESA_SHADER_CACHE_DISABLE");
            ::unsetenv("MESA_GLSL_CACHE_DISABLE");
            // Both names were cleared just before, so a value from the environment the tests run
            // in cannot reach a row that gives none.
            if (one.given != nullptr) ::setenv("MESA_SHADER_CACHE_DISABLE", one.given, 1);
            if (one.older != nullptr) ::setenv("MESA_GLSL_CACHE_DISABLE", one.older, 1);
            shell::prepare_process();
            // Writes "-" for unset, as the shell script does, so both halves of the result read
            // alike.
            auto value = [](const char* name) {
                const char* set = std::getenv(name);
                return std::string(set != nullptr ? set : "-");
            };
            // The first line of the report is what this process sees after prepare_process(). For
            // the first row the whole report is "true|-", a newline and "-|-".
            std::string seen = value("MESA_SHADER_CACHE_DISABLE") + "|" + value("MESA_GLSL_CACHE_DISABLE") + "\n";
            // Started through process::run, as the point is what that route hands on: the switch
            // set for the shell must not show in the output.
            process::Command child;
            child.program = "/bin/sh";
            child.args = {"-c", both};
            auto ran = process::run(std::move(child), test_support::wait_limit, 4096);
            // A failed start puts its error text into the report, so the comparison in the parent
            // shows the reason.
            seen += ran ? ran->output : ran.error();
            (void)!::write(ends[1], seen.data(), seen.size());
            ::_exit(0);
        }
        ::close(ends[1]);
        // Read until the child's end closes its pipe, for a minute at most: a child that hangs is killed and
        // fails its case rather than holding up the run.
        std::string seen;
        // Set when the stream has ended, which tells a finished child from one that ran out of
        // time or a read that failed.
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        for (auto now = std::chrono::steady_clock::now(); !ended && now < deadline;
             now = std::chrono::steady_clock::now()) {
            pollfd readable{ends[0], POLLIN, 0};
            // Rounded up, because a remainder below one millisecond would become 0 and poll would
            // return at once, over and over, until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // Zero means that the time is up and a negative result that the call failed, for
            // example on a signal; either way the loop's condition looks at the clock again.
            if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
            // Adds exactly the bytes read, as a pipe may deliver the report in pieces. A result of
            // zero is the end of the stream, an interrupted read is tried again, and another error
            // leaves ended false.
            if (n > 0) seen.append(chunk, static_cast<size_t>(n));
            else if (n == 0) ended = true;
            else if (errno != EINTR) break;
        }
        ::close(ends[0]);
        // Comes before waitpid, which has no time limit and would hang on a child that hangs.
        if (!ended) ::kill(start, SIGKILL);
        int status = 0;
        // Collects the child before the check on ended can leave the test, so a killed child does
        // not stay behind as a zombie.
        ASSERT_EQ(::waitpid(start, &status, 0), start);
        ASSERT_TRUE(ended) << "the child did not end within a minute; it was killed";
        EXPECT_EQ(seen, std::string(one.shell) + "\n" + one.children);
    }
}

// Until an application is built, the main thread is the process's first one, where main runs, even when a
// worker asks first: a worker taken for it would do main-thread-only work beside the real one.
TEST(MainThread, BeforeABuildItIsTheProcesssFirstThreadWhoeverAsksFirst) {
    // Starts as the wrong answer, so the check fails if the worker never stores one. The join
    // before the read orders the two threads, so a plain bool is enough.
    bool worker_is_main = true;
    std::thread worker([&worker_is_main] { worker_is_main = shell::is_main_thread(); });
    worker.join();
    EXPECT_FALSE(worker_is_main);
    EXPECT_TRUE(shell::is_main_thread());
}

TEST(MainThread, WaitingForTheMainLoopOnItIsRefused) {
    ASSERT_TRUE(shell::is_main_thread());
    // The closure could run only on the thread that would be blocked waiting for it, so an error
    // has to come back instead of a deadlock.
    auto result = shell::run_and_wait([] {});
    ASSERT_FALSE(result.has_value());
}

// A thread that waits for the main loop after it has ended is told so, and what it handed in never runs:
// it may refer to what the thread's caller has since let go.
TEST(MainThread, WaitingAfterTheLoopHasEndedIsAnError) {
    ASSERT_TRUE(shell::is_main_thread());
    shell::Builder builder;
    shell::App app({"app.test", "Test", "1"}, builder.composition());
    // Asked before the loop runs, the loop ends at once.
    app.exit(0);
    // Returns the code given to exit(). From here on no loop will serve a waiting thread, which is
    // the state this test needs.
    ASSERT_EQ(app.run(), 0);

    // Held by the waiter too: a waiter that never returns outlives this test.
    struct Waited {
        std::promise<std::expected<void, std::string>> answer;
        std::atomic<bool> ran{false};
    };
    auto waited = std::make_shared<Waited>();
    std::future<std::expected<void, std::string>> answer = waited->answer.get_future();
    // The thread and the closure it hands in each hold their own reference to the shared state, so
    // neither can touch freed memory if the test returns early.
    std::thread waiter([waited] { waited->answer.set_value(shell::run_and_wait([waited] { waited->ran = true; })); });
    // Waits with a limit, so a regression fails the test instead of hanging it. The thread is then
    // detached, because destroying a std::thread that is still joinable ends the program.
    if (answer.wait_for(test_support::wait_limit) != std::future_status::ready) {
        // It waits for ever: only the test's process ends it.
        waiter.detach();
        FAIL() << "run_and_wait did not answer after the loop had ended";
    }
    waiter.join();
    auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the main loop has ended");
    // Serves whatever is still queued. A closure that had been left in the queue despite the error
    // would run here and set ran.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(waited->ran);
}

}  // namespace
