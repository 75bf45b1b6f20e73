#pragma once
// The desktop application shell: windows that each host one web view, plugins with their hooks, scripts
// put into every page before it runs, the page's invoke channel to named native commands, menus, dialogs,
// closures run on the main thread and the event loop. This header is neutral; the GTK 3 / WebKitGTK 4.1
// implementation lives in shell_gtk.cpp. Main loop: every member of App and Window must be called on the
// main thread unless its comment says otherwise.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

class App;
class Window;

// What the page may ask "which shell is this" with, and its version.
inline constexpr std::string_view shell_name = "murmurly_shell";
std::string version_text();

// The page-side invoke object: window.__murmurlyShell.invoke(command, args, {headers}) returns a promise.
// `args` is a JSON-able value, or an ArrayBuffer / typed array that travels as a raw byte body.
inline constexpr std::string_view invoke_object_name = "__murmurlyShell";

// ---- the invoke channel ----

// What the shell takes from the page with one invoke; larger arguments reach the command unread. The
// largest body a command takes is a ringtone copy of 4 MiB.
inline constexpr size_t max_raw_body_bytes = 4 * 1024 * 1024;
// The same bytes as a JSON array: up to three digits and a comma each, and the brackets.
inline constexpr size_t max_arguments_bytes = 4 * max_raw_body_bytes + 2;
// The command's name and the request headers of one invoke.
inline constexpr size_t max_call_bytes = 64 * 1024;
// Deeper arguments are refused while they are read, before anything walks them recursively.
inline constexpr size_t max_arguments_depth = 128;

// A raw byte body with the request headers (names lower-cased).
struct RawBody {
    std::string bytes;
    std::map<std::string, std::string> headers;
};

// Arguments the shell did not take: larger than it takes, nested too deep, or not JSON (a lone
// surrogate). A command that reads them gets the shell's argument error with `problem`, naming `key` when
// the fault lies in the value of that key of the arguments, else the key it asked for.
struct Unread {
    std::string problem;
    std::optional<std::string> key = std::nullopt;
};

// The answer channel of one invoke. Any thread; copies share one channel and only the first answer counts.
// A channel dropped without an answer rejects the page's promise, so no page waits forever.
class Responder {
public:
    // ok: `payload` is the JSON text of the value; not ok: `payload` is the refusal text itself.
    using Send = std::function<void(bool ok, std::string payload)>;
    Responder() = default;
    explicit Responder(Send send);

    // Key order of objects is kept as built.
    void resolve(const nlohmann::ordered_json& value) const;
    void reject(std::string text) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// One call of the page: the command, who called from where, the arguments, and the answer channel.
struct Invoke {
    std::string command;
    std::string window_label;  // the calling web view's window
    std::string url;           // the address of the calling frame's document: the web view's top frame
    std::variant<nlohmann::json, RawBody, Unread> payload = nlohmann::json::object();
    Responder responder;

    const RawBody* raw() const { return std::get_if<RawBody>(&payload); }
    const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&payload); }
    // A request header (name in any case) of either payload form.
    std::optional<std::string> header(std::string_view name) const;

    // Argument readers by key; the error is the shell's argument-error text. "or_null": a missing key
    // and null both give nullopt.
    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> text_or_null(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<double, std::string> number(std::string_view key) const;
    std::expected<uint64_t, std::string> whole(std::string_view key) const;
    std::expected<std::optional<uint64_t>, std::string> whole_or_null(std::string_view key) const;
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;

    // Headers the page sent with a JSON payload or with arguments the shell did not take (names lower-cased).
    std::map<std::string, std::string> json_headers;
};

// One message of the page bridge, read into an invoke without its window and answer channel, or the
// refusal that answers it. The message is four parts, each but the last ending in a newline: the calling
// frame's address, the form of the body ("json", "raw" in base64, or "over" when the bridge found it larger
// than the shell takes), {"cmd": text, "headers": {name: text}} as JSON, and the body. Any thread: the
// shell reads messages off the main thread.
std::expected<Invoke, std::string> read_bridge_message(std::string_view message);

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);
std::string not_found_error(std::string_view command);

// Returns true when it took the invoke (answered it or handed it on); false leaves it to the shell,
// which answers with its not-found error.
using InvokeHandler = std::function<bool(Invoke)>;

// ---- plugins and events ----

enum class PageLoad { Started, Finished };

struct RunEvent {
    enum class Kind {
        Ready,           // the loop is about to run
        Reopen,          // the application is asked to show itself again
        CloseRequested,  // a window's close button; prevent() keeps the window
        WindowDestroyed,
        WindowFocused,
        ExitRequested,  // prevent() keeps the application running
        Exit,           // the loop has ended; the last event
    };
    Kind kind = Kind::Ready;
    std::string label;  // the window of a window event
    // Reopen: the start-up id of the launch that asked it (a launcher's DESKTOP_STARTUP_ID); empty when it had
    // none.
    std::string startup_id;
    int exit_code = 0;
    bool prevented = false;
    void prevent() { prevented = true; }
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// True allows the navigation.
using NavigationHook = std::function<bool(Window&, const std::string& url)>;
using PageLoadHook = std::function<void(Window&, const std::string& url, PageLoad)>;
using WindowCreatedHook = std::function<void(Window&)>;
using RunEventHook = std::function<void(App&, RunEvent&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;

// A named bundle of optional hooks and one initialization script (top frame only, before the page's
// own scripts, in every web view of the application). Unset hooks do nothing; navigation then allows.
struct Plugin {
    std::string name;
    SetupHook setup;
    NavigationHook navigation;
    PageLoadHook page_load;
    WindowCreatedHook window_created;
    RunEventHook run_event;
    std::string init_script;
};

// ---- windows and menus ----

// A page's `window.open`, as the engine asks for it: the address, and the size and position the page
// asked for, which the engine tells only once the new page is ready to show (see WindowSpec::size_from_page).
struct NewWindowRequest {
    std::string url;
    Window* opener = nullptr;
    bool gesture = false;                   // the person's click or key asked for it
    void* platform_related_view = nullptr;  // the opener's web view, which the new one must be related to
};

// Builds the window that takes the request (with `WindowSpec::opened_for` set to it) and answers it, or
// answers nullptr to refuse: the page's `window.open` then gets no window.
using NewWindowHook = std::function<Window*(Window& opener, const NewWindowRequest& request)>;

enum class CaptureKind { microphone, camera };
enum class CaptureDecision { grant, deny, prompt };
// Asked once per kind of a page's request to capture; a request of both kinds is granted only when both are.
using MediaCaptureHook = std::function<CaptureDecision(Window&, CaptureKind)>;
// How the navigation that brought a document for the top frame started, as far as the engine tells: it names
// the document that started one only by its request's Referer.
struct TopFrameStart {
    // The person's click or key, the person's own load, or a step through the history or a reload.
    bool persons = false;
    // The Referer its request named; empty when it named none, or when the start is not known.
    std::string started_by;
    // The address of the document the top frame showed as it started; empty when not known.
    std::string top;
};
// True lets the document in.
using TopFrameHook = std::function<bool(Window&, const std::string& url, const TopFrameStart& start)>;
// The top frame's page did not load: its address and the engine's reason. A load that is called off (a new
// navigation, a navigation hook's refusal, a download) is no failure.
using LoadFailedHook = std::function<void(Window&, const std::string& url, const std::string& reason)>;

struct WindowSpec {
    std::string label;
    std::string title;
    std::string url;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    std::vector<std::string> init_scripts;  // this window's own, after the plugins'
    NavigationHook navigation;              // this window's own, asked after the plugins'
    // Asked with the address of each document that arrives for the top frame (after redirects) and how its
    // navigation started; false drops it and the page stays where it was. Navigation hooks are asked before the
    // engine says which frame navigates, so a rule for the top frame alone goes here.
    TopFrameHook top_frame_document;
    NewWindowHook new_window;        // without one, the page's `window.open` gets no window
    MediaCaptureHook media_capture;  // without one, the engine's own answer
    LoadFailedHook load_failed;
    bool title_from_page = false;    // the window's title follows the page's document title
    // A click into the window while it is not the active one reaches the page; otherwise that click only
    // activates the window, and the page hears the next.
    bool accept_first_mouse = true;
    std::string modal_for;           // the label of the window this one stays above and blocks, if any
    // A window made for a page's `window.open`: the engine loads the request into it (`url` is not
    // loaded), and it shows once the page is ready.
    const NewWindowRequest* opened_for = nullptr;
    bool size_from_page = false;  // with opened_for: the size the page asked for, when it asked for one
    // With opened_for: the place the page asked for (left and top; 0 and 0 count as not asked), moved as little
    // as keeps the window on its monitor's work area. Without a window manager every window stays where the
    // program put it; under one, the place goes with the window's first showing as its own wish.
    bool position_from_page = false;
};

// One item of a menu. An item with an id hands it to the menu-event handler; an item with a role is one of
// the shell's standard actions (see `standard_roles`), and hands on its id, when it has one, after the action.
struct MenuItem {
    std::string id;  // what the menu-event handler receives
    std::string text;
    std::vector<MenuItem> submenu;
    bool separator = false;
    bool enabled = true;
    // "CmdOrCtrl+R", "CmdOrCtrl+=", "F11": "CmdOrCtrl" is the platform's command modifier (Control here).
    std::string accelerator;
    // The keys are the web view's own (copy, paste, ...): the menu shows them but does not take them.
    bool accelerator_shown_only = false;
    bool check = false;  // a check item, ticked when `checked`
    bool checked = false;
    std::string role;
    bool operator==(const MenuItem&) const = default;
};

// The standard actions a menu item's role names: the about panel; hiding the other applications' windows
// and showing them again, through the window manager; the focused web view's editing commands, pasting as
// plain text among them; checking spelling as the person types and smart insert and delete, switched for
// every web view (check items, ticked by the state); the focused window's full screen, minimize, zoom
// (maximized or not) and close; bringing every window to the front.
inline constexpr std::string_view standard_roles[] = {
    "about",          "hideOthers",  "showAll",         "undo",
    "redo",           "cut",         "copy",            "paste",     "pasteAndMatchStyle",
    "selectAll",      "toggleContinuousSpellChecking",  "toggleSmartInsertDelete",
    "fullscreen",     "minimize",    "zoom",            "closeWindow", "bringAllToFront"};

struct Menu {
    std::string text;  // "&" marks the mnemonic letter ("&Edit"); "&&" is an ampersand
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
};

// One window and its web view. Owned by the App; gone after WindowDestroyed.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual std::string url() const = 0;
    virtual void load_url(const std::string& url) = 0;
    // Runs the script in the page's top frame; the result, if wanted, as JSON text or the error.
    virtual void evaluate_script(const std::string& script,
                                 std::function<void(std::expected<std::string, std::string>)> done = {}) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    // Brings the shown window to the person as a launcher's click does: onto the workspace in view, above the
    // other windows, with the keyboard. The activation is stamped with the time of the launch's start-up id (a
    // launcher's DESKTOP_STARTUP_ID), which it also completes; without one, with the X server's time now.
    virtual void activate(const std::string& startup_id) = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual bool is_visible() const = 0;
    // The window's urgency hint: the desktop draws the person's attention to it while it is set.
    virtual void set_urgent(bool urgent) = 0;
    virtual void destroy() = 0;
    // The platform web view (a WebKitWebView*), for platform code only; runs `body` at once.
    virtual void with_web_view(const std::function<void(void* platform_web_view)>& body) = 0;
};

// ---- the application ----

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = false;
};

// What the shell needs to know of the application.
struct Context {
    std::string identifier;  // names the web view's data folders
    std::string product_name;
    std::string version;
    std::string about_comments;  // the about panel's line under the name
};

// Everything the builder collected, in registration order.
struct Composition {
    MenuEventHandler menu_event;
    bool dialog_facility = false;
    std::optional<UpdaterSettings> updater;
    std::vector<Plugin> plugins;
    SetupHook setup;
    InvokeHandler invoke_handler;
};

class App {
public:
    // Builds nothing of the platform yet: windows and web views come with create_window.
    App(Context context, Composition composition);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Context& context() const;
    const Composition& composition() const;

    // The plugins' setup hooks in registration order, then the application's; the first error stops.
    std::expected<void, std::string> run_setup_hooks();

    Window* window(std::string_view label);
    std::vector<Window*> windows();
    std::expected<Window*, std::string> create_window(WindowSpec spec);

    // Checks spelling as the person types in every web view, in the person's language when a dictionary for
    // it is installed, else in another installed one. With none at all it stays off, and says so in the log.
    void set_spell_checking(bool enabled);
    bool spell_checking() const;
    // Smart insert and delete in every web view, present and future: a word pasted or deleted takes or
    // leaves the blank beside it. The engine's default is on.
    void set_smart_insert_delete(bool enabled);
    bool smart_insert_delete() const;

    // Replaces the menu bar of every window, present and future.
    std::expected<void, std::string> set_menu_bar(std::vector<Menu> menus);
    // The menu bar as last set.
    const std::vector<Menu>& menu_bar() const;

    // The exit path: ExitRequested to every run-event hook (one may prevent it), then the loop ends and
    // Exit follows. Any thread.
    void exit(int code);

    // The person asked again for the end (a second stop signal): from now on the end waits on nothing of the
    // web engine, and ends its processes that still run. Any thread.
    void hurry_end();

    // Runs the loop until exit; returns the exit code after every hook has seen Exit.
    int run();

    // Native dialogs for native code. A message does not wait; a confirmation answers through `done`. The
    // title is the headline in the dialog's body, the text stands under it (an empty title: the text alone),
    // and the dialog's window is titled with the product's name.
    void message_dialog(Window* parent, const std::string& title, const std::string& text);
    // Empty labels keep the toolkit's own OK and Cancel.
    void confirm_dialog(Window* parent, const std::string& title, const std::string& text,
                        std::function<void(bool)> done, const std::string& yes_label = {},
                        const std::string& no_label = {});
    // Modal; nullopt when the person cancels.
    std::optional<std::filesystem::path> choose_folder(Window* parent, const std::string& title);
    std::optional<std::filesystem::path> choose_file(Window* parent, const std::string& title);

    // Plumbing between the platform code and the hooks.
    void dispatch_run_event(RunEvent& event);
    struct Impl;
    Impl& impl();

private:
    std::unique_ptr<Impl> m_impl;
};

class Builder {
public:
    Builder& menu_event_handler(MenuEventHandler handler);
    Builder& dialog_facility();
    Builder& updater_facility(UpdaterSettings settings);
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);

    const Composition& composition() const { return m_composition; }
    // What was registered, in order: "menu-event", "dialog", "updater", then the plugins' names.
    const std::vector<std::string>& registrations() const { return m_registrations; }

    // Opens the display, makes the application and runs the setup hooks. Main thread.
    std::expected<std::unique_ptr<App>, std::string> build(Context context);

private:
    Composition m_composition;
    std::vector<std::string> m_registrations;
};

// ---- the main thread ----

// Queues `body` to run on the main loop; it never runs inside this call. Any thread.
std::expected<void, std::string> run_on_main(std::function<void()> body);
// Runs `body` on the main loop and waits for it; refused on the main thread, an error once the loop has ended.
std::expected<void, std::string> run_and_wait(std::function<void()> body);
// True on the thread that built the application (before a build: the process's first thread).
bool is_main_thread();

// What the shell sets for its own process before any library starts: called first in main, while the process
// still has a single thread.
void prepare_process();

}  // namespace shell
