// The shell's hooks for what pages ask of their window: capturing the camera and the microphone, and the
// top frame's documents apart from its frames'; and the engine's switches that the application sets on
// pages. The display comes from shell_test.cpp.
#include "lib/lifecycle.hpp"
#include "lib/menu_bar.hpp"
#include "lib/navigation.hpp"
#include "platform/shell.hpp"
#include "support/app_watchdog.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpRequest;
using test_support::HttpResponse;

using test_support::html;

// Runs the application until the page calls "done"; the page's arguments come back.
json run_until_done(shell::Builder& builder, std::vector<std::string>* calls = nullptr) {
    // Stays a null JSON value if the build fails or the page never calls "done", so a caller that
    // compares it with an object fails its check instead of passing by accident.
    json done;
    // The handler has to be registered before the application exists, so it reaches the
    // application through this pointer, which is filled after the build and before the run that
    // lets pages call.
    shell::App* running = nullptr;
    builder.invoke_handler([&](shell::Invoke invoke) -> bool {
        // Recorded before the filter below, so the list holds refused commands and "done" itself
        // too.
        if (calls) calls->push_back(invoke.command);
        // Returning false tells the shell that this handler does not know the command; the run
        // then goes on.
        if (invoke.command != "done") return false;
        done = *invoke.json();
        invoke.responder.resolve(nullptr);
        // The zero passed here is the exit status that the check on the run expects below.
        running->exit(0);
        return true;
    });
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    // A fatal ASSERT needs a function that returns void, so this check is followed by a plain
    // return. The streamed error is evaluated only when the check fails, which is the only time
    // the result holds one.
    EXPECT_TRUE(app.has_value()) << app.error();
    if (!app) return done;
    running = app->get();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);
    return done;
}

// The requests are awaited one after another, so the hook hears of the camera first. Each result
// is either "granted" or the name of the exception, such as NotAllowedError, and the tracks are
// stopped at once so that no capture is left open for the next request.
constexpr const char* capture_page = R"(<!doctype html><script>
async function ask(constraints) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    stream.getTracks().forEach(track => track.stop());
    return "granted";
  } catch (error) { return error.name; }
}
window.addEventListener("load", async () => {
  const r = {};
  r.camera = await ask({video: true});
  r.microphone = await ask({audio: true});
  r.both = await ask({audio: true, video: true});
  await window.__murmurlyShell.invoke("done", r);
});
</script>)";

// Each case runs a whole application with fixed answers for the two kinds, then compares what the
// page got with what those answers should give, and checks which kinds the hook was asked about.
TEST(ShellWindows, CaptureIsAskedPerKindAndBothMustBeGranted) {
    test_support::TempHome home;
    test_support::HttpServer server;
    server.route("GET", "/", [](const HttpRequest&) { return html(capture_page); });
    struct Case {
        const char* name;
        shell::CaptureDecision camera, microphone;
        json seen;
    };
    // In the second case the camera is denied and the microphone granted: the request for video
    // alone fails, the one for audio alone succeeds, and the combined one fails because one of its
    // two parts was refused. The nested pairs become JSON objects, since each inner list starts
    // with a string and has two elements.
    const Case cases[] = {
        {"granted",
         shell::CaptureDecision::grant,
         shell::CaptureDecision::grant,
         {{"camera", "granted"}, {"microphone", "granted"}, {"both", "granted"}}},
        {"camera denied",
         shell::CaptureDecision::deny,
         shell::CaptureDecision::grant,
         {{"camera", "NotAllowedError"}, {"microphone", "granted"}, {"both", "NotAllowedError"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives in the loop body, as the window's hook writes to it long after the setup step has
        // returned; a local of the setup step would be gone by then.
        std::vector<std::string> asked;
        shell::Builder builder;
        builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
            shell::WindowSpec spec;
            spec.label = "main";
            spec.url = server.origin() + "/";
            // The hook is given a single kind per call and cannot answer for a pair, so the shell
            // has to combine the answers when a page wants both.
            spec.media_capture = [&](shell::Window&, shell::CaptureKind kind) {
                asked.push_back(kind == shell::CaptureKind::camera ? "camera" : "microphone");
                return kind == shell::CaptureKind::camera ? c.camera : c.microphone;
            };
            auto made = app.create_window(spec);
            if (!made) return std::unexpected(made.error());
            // This display has no camera and no microphone: the engine's stand-ins take their place.
            (*made)->with_web_view([](void* view) {
                webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                                TRUE);
            });
            return {};
        });
        EXPECT_EQ(run_until_done(builder), c.seen);
        // The page's first request is for video alone, so the first question must be about the
        // camera.
        EXPECT_EQ(asked.front(), "camera");
        // Only the presence of the microphone is checked. How often each kind is asked, and in
        // which order the combined request asks them, is left open.
        EXPECT_NE(std::ranges::find(asked, "microphone"), asked.end());
    }
}

// The page loads a frame, waits for it, and then tries to leave for an address that the hook
// refuses. The hook's list of addresses must hold the two top-level documents and not the frame,
// and the page must still be at its first address.
TEST(ShellWindows, TheTopFrameDocumentHookSeesNoFramesAndCanKeepThePage) {
    test_support::TempHome home;
    test_support::HttpServer server;
    const std::string foreign = "http://localhost:" + std::to_string(server.port());
    server.route("GET", "/",
                 [&](const HttpRequest&) {
                     return html(R"(<!doctype html><body><script>
window.addEventListener("load", async () => {
  const frame = document.createElement("iframe");
  const framed = new Promise(resolve => frame.addEventListener("load", resolve));
  frame.src = ")" + foreign + R"(/frame";
  document.body.appendChild(frame);
  await framed;
  // Turned away when it arrives: this page stays, and the test asks it where it is.
  location.href = "/refused";
});
</script></body>)");
                 });
    server.route("GET", "/frame", [](const HttpRequest&) { return html("frame"); });
    // Were this document let in, it would report its own address, ending in "/refused", so the
    // test can tell a failed refusal from a page that stayed.
    server.route("GET", "/refused", [](const HttpRequest&) {
        return html("<script>window.__murmurlyShell.invoke(\"done\", {href: location.href});</script>");
    });
    std::vector<std::string> documents;
    shell::Builder builder;
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = server.origin() + "/";
        spec.top_frame_document = [&](shell::Window& window, const std::string& url, const shell::TopFrameStart&) {
            // Recorded before the decision, so the refused address is in the list as well.
            documents.push_back(url);
            if (!url.ends_with("/refused")) return true;
            // The refusal takes effect only when the hook returns false, so the question is put
            // off until after that and runs in the document that stayed. The closure refers to the
            // window itself, which must still exist when it runs.
            shell::run_on_main([&window] {
                window.evaluate_script(R"(window.__murmurlyShell.invoke("done", {href: location.href}))");
            });
            return false;
        };
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    json done = run_until_done(builder);
    EXPECT_EQ(done, json({{"href", server.origin() + "/"}}));
    // Compares the whole list in order, so a frame's address or a repeated call for the same
    // document would fail here.
    EXPECT_EQ(documents, (std::vector<std::string>{server.origin() + "/", server.origin() + "/refused"}));
}

// A page's window.open reaches the hook, which builds the window that takes it: the page loads there, with
// the window's own scripts and channel, so its calls carry its own label; a refusal gives the page nothing.
TEST(ShellWindows, NewWindowsAreBuiltByTheHookAndCallAsThemselves) {
    test_support::TempHome home;
    test_support::HttpServer server;
    // Both calls to window.open finish before "opened" is sent, as its argument is worked out
    // first. A refusal shows up in the page as null.
    server.route("GET", "/", [](const HttpRequest&) {
        return html(R"(<!doctype html><script>
window.addEventListener("load", () => {
  const refused = window.open("/refused") === null;
  window.__murmurlyShell.invoke("opened", {refused, child: window.open("/child") !== null});
});
</script>)");
    });
    // The "spoof" call is awaited so that it is made and answered while the address reads "/", the
    // opener's own. Only then is the address put back and reported. The mark is null unless the
    // plugin's script ran in this window.
    server.route("GET", "/child", [](const HttpRequest&) {
        return html(R"(<!doctype html><title>Child page</title><script>
(async () => {
  // Showing the opener's address does not make it the opener.
  history.pushState(null, "", "/");
  await window.__murmurlyShell.invoke("spoof", {});
  history.pushState(null, "", "/child");
  window.__murmurlyShell.invoke("done", {href: location.href, mark: window.__mark || null});
})();
</script>)");
    });
    std::vector<std::string> requested;
    std::vector<std::pair<std::string, std::string>> callers;
    json opened;
    std::string title;
    shell::App* running = nullptr;
    // The timer below takes a plain C function, which cannot capture, so its state travels as a
    // pointer to this pair. It must outlive the run, and its first half is null until the
    // application is built.
    std::pair<shell::App*, std::string*> title_wait{nullptr, &title};
    shell::Builder builder;
    builder.plugin({.name = "mark", .init_script = "window.__mark = 'own scripts';"});
    builder.invoke_handler([&](shell::Invoke invoke) -> bool {
        // The label comes with the call from the shell and not from the page's arguments, which is
        // what the "spoof" call puts to the test.
        callers.emplace_back(invoke.command, invoke.window_label);
        if (invoke.command == "opened") opened = *invoke.json();
        invoke.responder.resolve(nullptr);
        if (invoke.command == "done") {
            // Adds the child's report to the object that "opened" stored. The order matters, since
            // a later "opened" would replace the whole object; the check on the callers pins that
            // order.
            opened["done"] = *invoke.json();
            // The title follows the page's once the engine tells it; the watchdog bounds the wait.
            g_timeout_add(
                20,
                +[](gpointer data) -> gboolean {
                    auto* state = static_cast<std::pair<shell::App*, std::string*>*>(data);
                    shell::Window* child = state->first->window("child");
                    // A window not found under its label keeps the timer going and does not fail
                    // the test by itself.
                    if (child == nullptr) return G_SOURCE_CONTINUE;
                    child->with_web_view([&](void* view) {
                        *state->second = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
                    });
                    // The title is read again every 20 ms until it is the page's. It starts as
                    // "before", so a match can only come from the page.
                    if (*state->second != "Child page") return G_SOURCE_CONTINUE;
                    state->first->exit(0);
                    // Ends the timer, so it does not fire again after the exit has been asked for.
                    return G_SOURCE_REMOVE;
                },
                &title_wait);
        }
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = server.origin() + "/";
        // Runs while the page waits in window.open: a null result refuses the window, and a window
        // returned is the one the page gets.
        spec.new_window = [&app, &requested](shell::Window&, const shell::NewWindowRequest& request) -> shell::Window* {
            requested.push_back(request.url);
            if (request.url.ends_with("/refused")) return nullptr;
            shell::WindowSpec child;
            child.label = "child";
            child.title = "before";
            child.url = "about:blank";
            child.title_from_page = true;
            // Holds the address of a request that belongs to the caller, so the window has to be
            // created here, before the hook returns.
            child.opened_for = &request;
            auto made = app.create_window(child);
            // A failure to create the window looks like a refusal to the page, and the check on
            // "child" being true then catches it.
            return made ? *made : nullptr;
        };
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    // Builds and runs by itself instead of through run_until_done, because that helper exits at
    // "done", before the title has had time to follow.
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();
    title_wait.first = running;
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);

    EXPECT_EQ(requested, (std::vector<std::string>{server.origin() + "/refused", server.origin() + "/child"}));
    EXPECT_EQ(opened, json({{"refused", true},
                            {"child", true},
                            {"done", {{"href", server.origin() + "/child"}, {"mark", "own scripts"}}}}));
    EXPECT_EQ(callers, (std::vector<std::pair<std::string, std::string>>{
                           {"opened", "main"}, {"spoof", "child"}, {"done", "child"}}));
    EXPECT_EQ(title, "Child page");
}

}  // namespace

namespace {

// The engine's own switch of that name for the window's page; nothing when the engine has none.
std::optional<bool> engine_switch(shell::Window& window, std::string_view name) {
    // Empty until a feature of that name is found, which keeps "the engine has no such switch"
    // apart from "it is off".
    std::optional<bool> on;
    // Counts on the callback having run by the time the call returns, as the result is a local
    // that is returned right after.
    window.with_web_view([&](void* view) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            if (name == webkit_feature_get_identifier(feature))
                on = webkit_settings_get_feature_enabled(settings, feature);
        }
        // The list is owned here and its features belong to it, so it is released only after the
        // last of them has been used.
        webkit_feature_list_unref(features);
    });
    return on;
}

// The check item labelled so in the widget tree of a window (menus hang under their items).
GtkCheckMenuItem* check_item(GtkWidget* widget, std::string_view label) {
    // The widget itself is tested first, then its submenu, then its children, so with equal labels
    // the first one met in that order wins.
    if (GTK_IS_CHECK_MENU_ITEM(widget) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(widget)))
        return GTK_CHECK_MENU_ITEM(widget);
    // A submenu is attached to its item and is not among the container's children, so the walk
    // below would miss it.
    if (GTK_IS_MENU_ITEM(widget))
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
            if (GtkCheckMenuItem* found = check_item(submenu, label)) return found;
    // A web view is a container too, but its insides are the engine's and hold no menus, so the
    // search stops there.
    if (!GTK_IS_CONTAINER(widget) || WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
    GtkCheckMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
        found = check_item(GTK_WIDGET(child->data), label);
    // Frees only the list's cells, as the widgets still belong to their container.
    g_list_free(children);
    return found;
}

// The Edit menu's switches turn the engine's spell checking and smart insert and delete off and on for
// every page, the windows made later too, and each window's menu ticks them as the engine has them.
TEST(ShellWindows, TheEditMenusSwitchesSetTheEnginesSpellingAndSmartInsertDelete) {
    test_support::TempHome home;
    struct Seen {
        bool spelling, smart, spelling_ticked, smart_ticked;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    shell::Builder builder;
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        app.set_spell_checking(true);
        if (auto set = app.set_menu_bar(lib::build_menu_bar("Test", "en")); !set) return set;
        std::vector<shell::Window*> windows;
        // Adds a row for each window made so far, in the order they were made. The expected list
        // at the end depends on that order.
        auto look = [&] {
            for (shell::Window* window : windows) {
                Seen one{};
                window->with_web_view([&](void* view) {
                    WebKitWebView* web_view = WEBKIT_WEB_VIEW(view);
                    // Spell checking belongs to the web context, while smart insert and delete is
                    // a setting of the view; hence the two ways of reading them.
                    one.spelling = webkit_web_context_get_spell_checking_enabled(webkit_web_view_get_context(web_view));
                    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
                    GtkCheckMenuItem* spelling = check_item(top, "Check Spelling While Typing");
                    GtkCheckMenuItem* smart = check_item(top, "Smart Copy/Paste");
                    // A missing item counts as unticked, so a menu without the item fails the rows
                    // that expect a tick.
                    one.spelling_ticked = spelling != nullptr && gtk_check_menu_item_get_active(spelling);
                    one.smart_ticked = smart != nullptr && gtk_check_menu_item_get_active(smart);
                });
                one.smart = engine_switch(*window, "SmartInsertDelete").value_or(false);
                seen.push_back(one);
            }
        };
        // Clicks only in the first window's menu, so the ticks in the other windows must follow
        // through the application. Activating a check item also flips its own tick.
        auto click = [&](std::string_view label) {
            windows.front()->with_web_view([&](void* view) {
                GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
                if (GtkCheckMenuItem* item = check_item(top, label)) gtk_menu_item_activate(GTK_MENU_ITEM(item));
            });
        };
        for (const char* label : {"one", "two"}) {
            shell::WindowSpec spec;
            spec.label = label;
            spec.visible = false;
            auto window = app.create_window(std::move(spec));
            if (!window) return std::unexpected(window.error());
            windows.push_back(*window);
        }
        look();
        click("Check Spelling While Typing");
        click("Smart Copy/Paste");
        look();
        // Made while both switches are off, and its own menu is never clicked, so its row shows
        // whether a new window takes over the current state.
        shell::WindowSpec later;
        later.label = "later";
        later.visible = false;
        auto made = app.create_window(std::move(later));
        if (!made) return std::unexpected(made.error());
        windows.push_back(*made);
        click("Check Spelling While Typing");
        look();
        return {};
    });
    // The setup step does all its work during the build, so the rows are complete here without
    // running the main loop.
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    ASSERT_TRUE(app.has_value()) << app.error();
    const Seen on{true, true, true, true}, off{false, false, false, false}, spelling_only{true, false, true, false};
    // The first look gives two rows with everything on, and the second gives two with everything
    // off after both clicks. The third gives three rows, one of them for the later window, with
    // spelling on again and smart insert and delete still off.
    EXPECT_EQ(seen, (std::vector<Seen>{on, on, off, off, spelling_only, spelling_only, spelling_only}));
}

// What a window shows of spelling: the engine's languages (those it has a dictionary for), the application's
// switch, its menu item's tick and the engine's switch.
struct SpellingSeen {
    std::vector<std::string> languages;
    bool checking, ticked, engine_on;
    bool operator==(const SpellingSeen&) const = default;
    // The test library finds this function by the argument's type and uses it to print a readable
    // value when a comparison fails.
    friend void PrintTo(const SpellingSeen& seen, std::ostream* out) {
        *out << fmt::format("languages [{}], checking {}, ticked {}, engine {}", fmt::join(seen.languages, ","),
                            seen.checking, seen.ticked, seen.engine_on);
    }
};

// Spelling is checked with a dictionary that exists: the interface's language when there is one for it,
// else American English (the C locale, in all its spellings, names no language). German here is a
// dictionary of the person's own, two words long, in the folder where enchant looks for one.
TEST(ShellWindows, SpellingIsCheckedInTheInterfacesLanguageOrElseInOneThatHasADictionary) {
    test_support::TempHome home;
    home.write("enchant-de/hunspell/de_DE.aff", "SET UTF-8\n");
    // The first line of such a dictionary is its number of words, here 2, followed by one word per
    // line.
    home.write("enchant-de/hunspell/de_DE.dic", "2\nHaus\nund\n");
    // Left empty, so the cases without German find none here. Neither folder holds English, which
    // must come from the machine's own dictionaries.
    fs::create_directories(home.path() / "enchant-none");
    // These take precedence over LANG when the language of messages is chosen, so a value left
    // over from the machine would hide the one each case sets.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) home.set_env(name, std::nullopt);
    struct Case {
        // Empty means that the variable is unset, which is a separate case from one set to an
        // empty string.
        std::optional<std::string> lang;
        bool german_dictionary;
        SpellingSeen seen;
    };
    const SpellingSeen english{{"en_US"}, true, true, true}, german{{"de_DE"}, true, true, true};
    // The pairs with the same LANG show that the dictionary decides: de_DE.UTF-8 gives en_US
    // without the German one and de_DE with it. The encoding and the "@euro" part do not count.
    // The last row shows that having a German dictionary is not enough when the locale does not
    // ask for German.
    const Case cases[] = {
        {"C.UTF-8", false, english},
        {"C.utf8", false, english},
        {"C", false, english},
        {"POSIX", false, english},
        {"", false, english},
        {std::nullopt, false, english},
        {"en_US.UTF-8", false, english},
        {"en_GB.UTF-8", false, english},
        {"de_DE.UTF-8", false, english},
        {"de_DE.UTF-8", true, german},
        {"de_DE", true, german},
        {"de_DE.UTF-8@euro", true, german},
        {"C.UTF-8", true, english},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(fmt::format("LANG={} {}", one.lang.value_or("(unset)"),
                                 one.german_dictionary ? "with German" : "without German"));
        // Both variables must be in place before the build, where the windows are made. The cases
        // share one process, so the language has to be chosen afresh for each application.
        home.set_env("LANG", one.lang);
        home.set_env("ENCHANT_CONFIG_DIR",
                     (home.path() / (one.german_dictionary ? "enchant-de" : "enchant-none")).string());
        SpellingSeen seen{};
        shell::Builder builder;
        builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
            app.set_spell_checking(true);
            if (auto set = app.set_menu_bar(lib::build_menu_bar("Test", "en")); !set) return set;
            shell::WindowSpec spec;
            spec.label = "main";
            spec.visible = false;
            auto window = app.create_window(std::move(spec));
            if (!window) return std::unexpected(window.error());
            seen.checking = app.spell_checking();
            (*window)->with_web_view([&](void* view) {
                WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
                seen.engine_on = webkit_web_context_get_spell_checking_enabled(context);
                // The engine gives null when it has no languages, and otherwise a list ended by
                // null that it keeps, so the names are copied.
                if (const gchar* const* languages = webkit_web_context_get_spell_checking_languages(context))
                    for (; *languages != nullptr; ++languages) seen.languages.emplace_back(*languages);
                GtkCheckMenuItem* item =
                    check_item(gtk_widget_get_toplevel(GTK_WIDGET(view)), "Check Spelling While Typing");
                seen.ticked = item != nullptr && gtk_check_menu_item_get_active(item);
            });
            return {};
        });
        auto app = builder.build({"app.murmurly.test", "Test", "1"});
        ASSERT_TRUE(app.has_value()) << app.error();
        EXPECT_EQ(seen, one.seen);
    }
}

// A page picks its speaker without a click first, and a call window's page keeps its pace while hidden:
// the application turns the engine's switches for them off, each found by its name at run time.
TEST(ShellWindows, TheEnginesSwitchesForSpeakerChoiceAndAHiddenPagesPace) {
    test_support::TempHome home;
    constexpr std::string_view names[] = {"SpeakerSelectionRequiresUserGesture", "HiddenPageDOMTimerThrottling",
                                          "HiddenPageCSSAnimationSuspension"};
    // A switch the engine does not have is recorded as empty, which equals neither true nor false,
    // so a renamed switch fails the checks instead of passing as off.
    std::vector<std::optional<bool>> before, after;
    shell::Builder builder;
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "call-1";
        spec.visible = false;
        auto window = app.create_window(std::move(spec));
        if (!window) return std::unexpected(window.error());
        // Read before the two calls below, since a switch that was off from the start would prove
        // nothing about them.
        for (std::string_view name : names) before.push_back(engine_switch(**window, name));
        lib::enable_speaker_selection(**window);
        lib::keep_pace_in_background(**window);
        for (std::string_view name : names) after.push_back(engine_switch(**window, name));
        return {};
    });
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ(before, (std::vector<std::optional<bool>>{true, true, true})) << "the engine's defaults changed";
    EXPECT_EQ(after, (std::vector<std::optional<bool>>{false, false, false}));
}

}  // namespace
