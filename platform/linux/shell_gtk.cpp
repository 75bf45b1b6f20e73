// The shell on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call in here runs on the main thread; other
// threads reach it only through run_on_main.
#include "platform/shell.hpp"

#include "platform/paths.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace shell {
namespace {

namespace fs = std::filesystem;

// The script message channel of the invoke object; the page never names it itself.
constexpr const char* invoke_channel = "murmurlyInvoke";

// The shell's page side of the invoke channel. It runs first in every top frame. The key is this run's
// own: only a script the shell put into the top frame knows it, so frames of the page cannot post
// commands through the channel that every frame can see.
constexpr std::string_view invoke_script = R"JS((function () {
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.murmurlyInvoke;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse, toBase64 = window.btoa.bind(window);
  var fromCharCode = String.fromCharCode, Bytes = Uint8Array, isView = ArrayBuffer.isView, Buffer = ArrayBuffer;
  var key = "@KEY@";
  function bytesOf(value) {
    if (value instanceof Buffer) return new Bytes(value);
    if (isView(value)) return new Bytes(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }
  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return toBase64(text);
  }
  function headersOf(options) {
    var out = {}, given = options && options.headers;
    if (!given) return out;
    if (typeof given.forEach === "function" && !Array.isArray(given)) {
      given.forEach(function (value, name) { out[String(name).toLowerCase()] = String(value); });
    } else {
      Object.keys(given).forEach(function (name) { out[name.toLowerCase()] = String(given[name]); });
    }
    return out;
  }
  function invoke(command, args, options) {
    return new Promise(function (resolve, reject) {
      var message;
      try {
        var bytes = bytesOf(args);
        var call = { key: key, cmd: String(command), headers: headersOf(options) };
        if (bytes) call.raw = base64(bytes); else call.args = args === undefined ? {} : args;
        message = stringify(call);
      } catch (error) {
        reject(String(error));
        return;
      }
      post(message).then(function (reply) {
        var answer = parse(reply);
        if (answer.ok) resolve(answer.value); else reject(answer.error);
      }, function (error) { reject(String(error && error.message || error)); });
    });
  }
  Object.defineProperty(window, "__murmurlyShell", {
    value: Object.freeze({ invoke: invoke }), enumerable: false, configurable: false, writable: false
  });
})();)JS";

// The dialog facility's page side: alert shows a native message and does not wait; confirm answers
// through a promise.
constexpr std::string_view dialog_script = R"JS((function () {
  if (window.top !== window) return;
  var shell = window.__murmurlyShell;
  if (!shell) return;
  var invoke = shell.invoke;
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: message === undefined ? "" : String(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return invoke("plugin:dialog|confirm", { message: message === undefined ? "" : String(message) });
  };
})();)JS";

std::thread::id& main_thread_id() {
    static std::thread::id id = std::this_thread::get_id();
    return id;
}

std::string random_key() {
    unsigned char bytes[24];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) filled += static_cast<size_t>(n);
    }
    std::string key;
    for (unsigned char byte : bytes) key += fmt::format("{:02x}", byte);
    return key;
}

gboolean run_queued(gpointer data) {
    auto* body = static_cast<std::function<void()>*>(data);
    try {
        (*body)();
    } catch (...) {
        // A closure's failure is its own; the loop goes on.
    }
    return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// What the page's invoke object reads: {"ok":true,"value":<the JSON>} or {"ok":false,"error":"<text>"}.
// The value's text is spliced in as it is, so its key order survives.
std::string reply_text(bool ok, const std::string& payload) {
    if (ok) return "{\"ok\":true,\"value\":" + payload + "}";
    nlohmann::json text = payload;
    return "{\"ok\":false,\"error\":" + text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

class WebWindow;

}  // namespace

struct App::Impl {
    App* self = nullptr;
    Context context;
    Composition composition;
    std::string invoke_key = random_key();
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<WebWindow>> windows;
    std::vector<Menu> menus;
    // Closures queued for later hold it weakly: once the application is gone they do nothing.
    std::shared_ptr<int> life = std::make_shared<int>(0);
    bool spell_checking = false;
    std::atomic<bool> exiting{false};
    int exit_code = 0;
    bool loop_running = false;
    bool quit_before_loop = false;

    WebKitWebContext* ensure_web_context();
    void apply_spell_checking();
    void on_invoke(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void remove_window(WebWindow* window);
    void finish_exit(int code);
};

namespace {

GtkWidget* build_menu_bar(App& app, const std::vector<Menu>& menus);

class WebWindow final : public Window {
public:
    WebWindow(App& app, WindowSpec spec) : m_app(app), m_spec(std::move(spec)) {}

    ~WebWindow() override {
        if (m_manager) g_object_unref(m_manager);
    }

    std::expected<void, std::string> create() {
        App::Impl& impl = m_app.impl();
        WebKitWebContext* context = impl.ensure_web_context();
        if (context == nullptr) return std::unexpected("the web view's data folders cannot be set up");

        m_manager = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(m_manager, invoke_channel, nullptr);
        g_signal_connect(m_manager, "script-message-with-reply-received::murmurlyInvoke",
                         G_CALLBACK(&WebWindow::on_message), this);

        std::vector<std::string> scripts;
        std::string invoke(invoke_script);
        invoke.replace(invoke.find("@KEY@"), 5, impl.invoke_key);
        scripts.push_back(std::move(invoke));
        if (impl.composition.dialog_facility) scripts.emplace_back(dialog_script);
        for (const Plugin& plugin : impl.composition.plugins)
            if (!plugin.init_script.empty()) scripts.push_back(plugin.init_script);
        for (const std::string& script : m_spec.init_scripts) scripts.push_back(script);
        for (const std::string& source : scripts) {
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(m_manager, script);
            webkit_user_script_unref(script);
        }

        m_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", m_manager, nullptr));
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);

        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), m_spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(m_window), m_spec.width, m_spec.height);
        if (m_spec.min_width > 0 || m_spec.min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = m_spec.min_width;
            geometry.min_height = m_spec.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        if (m_spec.center) gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(GTK_WINDOW(m_window), m_spec.resizable);
        gtk_window_set_decorated(GTK_WINDOW(m_window), m_spec.decorations);

        m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(m_window), m_box);
        gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
        set_menus(impl.menus);

        g_signal_connect(m_window, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
        g_signal_connect(m_window, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
        g_signal_connect(m_window, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in), this);

        if (!m_spec.url.empty()) webkit_web_view_load_uri(m_view, m_spec.url.c_str());
        gtk_widget_show_all(m_box);
        if (m_spec.visible) {
            if (m_spec.focus) gtk_window_present(GTK_WINDOW(m_window));
            else gtk_widget_show(m_window);
        }
        return {};
    }

    void set_menus(const std::vector<Menu>& menus) {
        if (m_menu_bar) gtk_widget_destroy(m_menu_bar);
        m_menu_bar = nullptr;
        if (menus.empty()) return;
        m_menu_bar = build_menu_bar(m_app, menus);
        gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(m_menu_bar);
    }

    const std::string& label() const override { return m_spec.label; }

    std::string url() const override {
        if (m_view == nullptr) return {};
        const char* uri = webkit_web_view_get_uri(m_view);
        return uri != nullptr ? uri : "";
    }

    void load_url(const std::string& url) override {
        if (m_view) webkit_web_view_load_uri(m_view, url.c_str());
    }

    void evaluate_script(const std::string& script,
                         std::function<void(std::expected<std::string, std::string>)> done) override {
        if (m_view == nullptr) {
            if (done) done(std::unexpected("the window is gone"));
            return;
        }
        auto* callback =
            done ? new std::function<void(std::expected<std::string, std::string>)>(std::move(done)) : nullptr;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            callback ? &WebWindow::on_evaluated : nullptr, callback);
    }

    void set_title(const std::string& title) override {
        if (m_window) gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
    }
    void show() override {
        if (m_window) gtk_widget_show(m_window);
    }
    void hide() override {
        if (m_window) gtk_widget_hide(m_window);
    }
    void focus() override {
        if (m_window) gtk_window_present(GTK_WINDOW(m_window));
    }
    void minimize() override {
        if (m_window) gtk_window_iconify(GTK_WINDOW(m_window));
    }
    void unminimize() override {
        if (m_window) gtk_window_deiconify(GTK_WINDOW(m_window));
    }
    bool is_visible() const override { return m_window != nullptr && gtk_widget_get_visible(m_window); }
    void destroy() override {
        if (m_window) gtk_widget_destroy(m_window);
    }
    void with_web_view(const std::function<void(void*)>& body) override { body(m_view); }

    void detach_and_destroy() {
        if (m_manager) g_signal_handlers_disconnect_by_data(m_manager, this);
        if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
        if (m_window) {
            g_signal_handlers_disconnect_by_data(m_window, this);
            gtk_widget_destroy(m_window);
        }
        m_window = nullptr;
        m_view = nullptr;
    }

    GtkWidget* gtk_window() const { return m_window; }
    const WindowSpec& spec() const { return m_spec; }

private:
    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> done(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
            std::string text = error != nullptr ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*done)(std::unexpected(text));
            return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(text);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        self->m_app.impl().on_invoke(*self, value, reply);
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* self = static_cast<WebWindow*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri != nullptr ? uri : "";
        bool allowed = true;
        try {
            for (const Plugin& plugin : self->m_app.impl().composition.plugins)
                if (allowed && plugin.navigation) allowed = plugin.navigation(*self, url);
            if (allowed && self->m_spec.navigation) allowed = self->m_spec.navigation(*self, url);
        } catch (...) {
            allowed = false;
        }
        if (allowed) {
            // The view still shows the old address when the load starts; the hooks want the new one.
            self->m_starting_url = url;
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<WebWindow*>(data);
        PageLoad load = event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished;
        std::string url =
            load == PageLoad::Started && !self->m_starting_url.empty() ? self->m_starting_url : self->url();
        self->m_starting_url.clear();
        for (const Plugin& plugin : self->m_app.impl().composition.plugins) {
            if (!plugin.page_load) continue;
            try {
                plugin.page_load(*self, url, load);
            } catch (...) {
            }
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        RunEvent event;
        event.kind = RunEvent::Kind::CloseRequested;
        event.label = self->m_spec.label;
        self->m_app.dispatch_run_event(event);
        return event.prevented ? TRUE : FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        RunEvent event;
        event.kind = RunEvent::Kind::WindowFocused;
        event.label = self->m_spec.label;
        self->m_app.dispatch_run_event(event);
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        // The page is gone with its window: nothing of it may reach this object any more.
        if (self->m_manager) g_signal_handlers_disconnect_by_data(self->m_manager, self);
        if (self->m_view) g_signal_handlers_disconnect_by_data(self->m_view, self);
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->m_menu_bar = nullptr;
        RunEvent event;
        event.kind = RunEvent::Kind::WindowDestroyed;
        event.label = self->m_spec.label;
        App& app = self->m_app;
        app.dispatch_run_event(event);
        // Freed on the next turn: GTK is still inside this window's signal emission.
        run_on_main([life = std::weak_ptr<int>(app.impl().life), &app, self] {
            if (life.lock()) app.impl().remove_window(self);
        });
    }

    App& m_app;
    WindowSpec m_spec;
    WebKitUserContentManager* m_manager = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    std::string m_starting_url;
};

struct MenuActivation {
    App* app;
    std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<MenuActivation*>(data);
    const MenuEventHandler& handler = activation->app->composition().menu_event;
    if (!handler) return;
    try {
        handler(*activation->app, activation->id);
    } catch (...) {
    }
}

void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

void fill_menu(App& app, GtkWidget* menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        GtkWidget* widget =
            item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.submenu.empty()) {
                GtkWidget* submenu = gtk_menu_new();
                fill_menu(app, submenu, item.submenu);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            } else {
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate),
                                      new MenuActivation{&app, item.id}, free_activation, GConnectFlags(0));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
}

GtkWidget* build_menu_bar(App& app, const std::vector<Menu>& menus) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const Menu& menu : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(menu.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        fill_menu(app, submenu, menu.items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

WebWindow* parent_of(Window* window) { return static_cast<WebWindow*>(window); }

GtkWidget* message_box(Window* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                       const std::string& text) {
    GtkWidget* top = parent != nullptr ? parent_of(parent)->gtk_window() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(top ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
}

std::optional<fs::path> choose(Window* parent, const std::string& title, GtkFileChooserAction action) {
    GtkWidget* top = parent != nullptr ? parent_of(parent)->gtk_window() : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), top ? GTK_WINDOW(top) : nullptr, action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    std::optional<fs::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name != nullptr) chosen = fs::path(name);
        g_free(name);
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

// The reply of one invoke, released on the main thread whichever thread drops the last copy.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~PendingReply() {
        auto release = [reply = reply, context = context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (is_main_thread()) release();
        else run_on_main(release);
    }
};

std::optional<std::string> base64_decode(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    if (bytes == nullptr && !text.empty()) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return out;
}

}  // namespace

WebKitWebContext* App::Impl::ensure_web_context() {
    if (web_context) return web_context;
    // The stores keep the folders that the data move fills, so a moved profile is the one in use.
    fs::path home = platform::paths::home_folder();
    fs::path data = platform::paths::web_data_folder(home, context.identifier);
    fs::path cache = platform::paths::http_storage_folder(home, context.identifier);
    fs::path cookies = platform::paths::cookie_file(home, context.identifier);
    std::error_code error;
    fs::create_directories(data, error);
    fs::create_directories(cache, error);
    fs::create_directories(cookies.parent_path(), error);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    apply_spell_checking();
    return web_context;
}

void App::Impl::apply_spell_checking() {
    if (!web_context) return;
    webkit_web_context_set_spell_checking_enabled(web_context, spell_checking);
    if (!spell_checking) return;
    // The first language the person prefers that names one ("C" and "POSIX" name none).
    std::string language = "en_US";
    for (const gchar* const* names = g_get_language_names(); *names != nullptr; ++names) {
        std::string name = *names;
        if (name == "C" || name == "POSIX") continue;
        language = name.substr(0, name.find_first_of(".@"));
        break;
    }
    const gchar* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_spell_checking_languages(web_context, languages);
}

void App::Impl::on_invoke(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    Responder responder([pending](bool ok, std::string payload) {
        auto send = [pending, text = reply_text(ok, payload)] {
            JSCValue* answer = jsc_value_new_string(pending->context, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, answer);
            g_object_unref(answer);
        };
        if (is_main_thread()) send();
        else run_on_main(send);
    });

    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw != nullptr ? raw : "";
        g_free(raw);
    }
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    auto refuse = [&](std::string why) { responder.reject(std::move(why)); };
    if (!message.is_object() || !message.contains("key") || message["key"] != invoke_key) {
        refuse("not allowed");
        return;
    }
    if (!message.contains("cmd") || !message["cmd"].is_string()) {
        refuse("the invoke names no command");
        return;
    }

    Invoke invoke;
    invoke.command = message["cmd"].get<std::string>();
    invoke.window_label = window.label();
    invoke.url = window.url();
    invoke.responder = responder;
    std::map<std::string, std::string> headers;
    if (auto found = message.find("headers"); found != message.end() && found->is_object())
        for (const auto& [name, header] : found->items())
            if (header.is_string()) headers[name] = header.get<std::string>();
    if (auto found = message.find("raw"); found != message.end()) {
        std::optional<std::string> bytes = found->is_string() ? base64_decode(found->get<std::string>()) : std::nullopt;
        if (!bytes) {
            refuse("the body is not readable");
            return;
        }
        invoke.payload = RawBody{std::move(*bytes), std::move(headers)};
    } else {
        auto args = message.find("args");
        invoke.payload = args != message.end() ? std::move(*args) : nlohmann::json::object();
        invoke.json_headers = std::move(headers);
    }

    // The dialog facility's own commands.
    if (composition.dialog_facility && invoke.command.starts_with("plugin:dialog|")) {
        auto text_arg = invoke.text("message");
        if (!text_arg) {
            refuse(text_arg.error());
            return;
        }
        if (invoke.command == "plugin:dialog|message") {
            self->message_dialog(&window, window.spec().title, *text_arg);
            responder.resolve(nullptr);
            return;
        }
        if (invoke.command == "plugin:dialog|confirm") {
            self->confirm_dialog(&window, window.spec().title, *text_arg,
                                 [responder](bool yes) { responder.resolve(yes); });
            return;
        }
    }

    bool taken = false;
    if (composition.invoke_handler) {
        try {
            taken = composition.invoke_handler(invoke);
        } catch (const std::exception& failure) {
            responder.reject(failure.what());
            return;
        } catch (...) {
            responder.reject("the command failed");
            return;
        }
    }
    if (!taken) responder.reject(not_found_error(invoke.command));
}

void App::Impl::remove_window(WebWindow* window) {
    std::erase_if(windows, [window](const std::unique_ptr<WebWindow>& held) { return held.get() == window; });
    // The last window gone ends the application, as closing its last window does anywhere.
    if (windows.empty() && loop_running) self->exit(0);
}

void App::Impl::finish_exit(int code) {
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    self->dispatch_run_event(event);
    if (event.prevented) {
        exiting = false;
        return;
    }
    exit_code = code;
    // Asked before the loop runs (from a setup hook): the loop then does not start at all.
    if (loop_running) gtk_main_quit();
    else quit_before_loop = true;
}

App::App(Context context, Composition composition) : m_impl(std::make_unique<Impl>()) {
    m_impl->self = this;
    m_impl->context = std::move(context);
    m_impl->composition = std::move(composition);
}

App::~App() {
    m_impl->life.reset();
    // The windows go without telling anyone: no hook runs while the application is being taken apart.
    for (auto& window : m_impl->windows) window->detach_and_destroy();
    m_impl->windows.clear();
    if (m_impl->web_context) g_object_unref(m_impl->web_context);
}

const Context& App::context() const { return m_impl->context; }
const Composition& App::composition() const { return m_impl->composition; }
App::Impl& App::impl() { return *m_impl; }

std::expected<void, std::string> App::run_setup_hooks() {
    for (const Plugin& plugin : m_impl->composition.plugins) {
        if (!plugin.setup) continue;
        auto done = plugin.setup(*this);
        if (!done) return std::unexpected(fmt::format("plugin {} failed to set up: {}", plugin.name, done.error()));
    }
    if (m_impl->composition.setup) return m_impl->composition.setup(*this);
    return {};
}

Window* App::window(std::string_view label) {
    for (auto& window : m_impl->windows)
        if (window->label() == label && window->gtk_window() != nullptr) return window.get();
    return nullptr;
}

std::vector<Window*> App::windows() {
    std::vector<Window*> out;
    for (auto& window : m_impl->windows)
        if (window->gtk_window() != nullptr) out.push_back(window.get());
    return out;
}

std::expected<Window*, std::string> App::create_window(WindowSpec spec) {
    if (!is_main_thread()) return std::unexpected("windows are made on the main thread");
    if (window(spec.label) != nullptr) return std::unexpected(fmt::format("a window labelled {} exists", spec.label));
    auto made = std::make_unique<WebWindow>(*this, std::move(spec));
    if (auto created = made->create(); !created) return std::unexpected(created.error());
    WebWindow* window = made.get();
    m_impl->windows.push_back(std::move(made));
    for (const Plugin& plugin : m_impl->composition.plugins) {
        if (!plugin.window_created) continue;
        try {
            plugin.window_created(*window);
        } catch (...) {
        }
    }
    return window;
}

void App::set_spell_checking(bool enabled) {
    m_impl->spell_checking = enabled;
    m_impl->apply_spell_checking();
}

std::expected<void, std::string> App::set_menu_bar(std::vector<Menu> menus) {
    m_impl->menus = std::move(menus);
    for (auto& window : m_impl->windows)
        if (window->gtk_window() != nullptr) window->set_menus(m_impl->menus);
    return {};
}

void App::exit(int code) {
    if (!is_main_thread()) {
        run_on_main([life = std::weak_ptr<int>(m_impl->life), this, code] {
            if (life.lock()) exit(code);
        });
        return;
    }
    if (m_impl->exiting.exchange(true)) return;
    m_impl->finish_exit(code);
}

int App::run() {
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    dispatch_run_event(ready);
    m_impl->loop_running = true;
    if (!m_impl->quit_before_loop) gtk_main();
    m_impl->loop_running = false;
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.exit_code = m_impl->exit_code;
    dispatch_run_event(exit_event);
    return m_impl->exit_code;
}

void App::dispatch_run_event(RunEvent& event) {
    for (const Plugin& plugin : m_impl->composition.plugins) {
        if (!plugin.run_event) continue;
        try {
            plugin.run_event(*this, event);
        } catch (...) {
        }
    }
}

void App::message_dialog(Window* parent, const std::string& title, const std::string& text) {
    GtkWidget* dialog = message_box(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

void App::confirm_dialog(Window* parent, const std::string& title, const std::string& text,
                         std::function<void(bool)> done, const std::string& yes_label, const std::string& no_label) {
    bool custom = !yes_label.empty() || !no_label.empty();
    GtkWidget* dialog =
        message_box(parent, GTK_MESSAGE_QUESTION, custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK_CANCEL, title, text);
    if (custom) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), no_label.empty() ? "_Cancel" : no_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), yes_label.empty() ? "_OK" : yes_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    auto* held = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
            auto* answer = static_cast<std::function<void(bool)>*>(data);
            bool yes = response == GTK_RESPONSE_OK;
            if (*answer) (*answer)(yes);
            *answer = nullptr;
            gtk_widget_destroy(GTK_WIDGET(box));
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

std::optional<fs::path> App::choose_folder(Window* parent, const std::string& title) {
    return choose(parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

std::optional<fs::path> App::choose_file(Window* parent, const std::string& title) {
    return choose(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN);
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context) {
    main_thread_id() = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    auto app = std::make_unique<App>(std::move(context), std::move(m_composition));
    if (auto done = app->run_setup_hooks(); !done) return std::unexpected(done.error());
    return app;
}

std::string version_text() {
    return fmt::format("{} (GTK {}.{}.{}, WebKitGTK {}.{}.{})", "1.0", gtk_get_major_version(), gtk_get_minor_version(),
                       gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

std::expected<void, std::string> run_on_main(std::function<void()> body) {
    auto* held = new std::function<void()>(std::move(body));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, held, free_queued);
    return {};
}

std::expected<void, std::string> run_and_wait(std::function<void()> body) {
    if (is_main_thread()) return std::unexpected("run_and_wait on the main thread would wait for itself");
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    run_on_main([body = std::move(body), done] {
        try {
            body();
        } catch (...) {
        }
        done->set_value();
    });
    finished.wait();
    return {};
}

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id(); }

}  // namespace shell
