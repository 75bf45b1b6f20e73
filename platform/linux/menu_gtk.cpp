#include "platform/linux/menu_gtk.hpp"

#include "platform/failures.hpp"
#include "platform/linux/window_rules_gtk.hpp"
#include "platform/window_chrome.hpp"

#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace shell::gtk_menu {
namespace {

struct Activation {
    App* app;
    std::string id;
    std::string role;
    bool check = false;
    bool checked = false;
};

GtkWindow* toplevel_of(Window* window) {
    GtkWindow* top = nullptr;
    window->with_web_view([&top](void* view) {
        if (view == nullptr) return;
        GtkWidget* widget = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (GTK_IS_WINDOW(widget)) top = GTK_WINDOW(widget);
    });
    return top;
}

WebKitWebView* web_view_of(Window* window) {
    WebKitWebView* found = nullptr;
    window->with_web_view([&found](void* view) {
        if (view != nullptr) found = WEBKIT_WEB_VIEW(view);
    });
    return found;
}

// The window the person works in: the active one; a menu only opens in a window that is.
Window* focused_window(App& app) {
    for (Window* window : app.windows())
        if (GtkWindow* top = toplevel_of(window); top != nullptr && gtk_window_is_active(top)) return window;
    return nullptr;
}

// The about panel, one for the application, over the window the person works in. It opens for the person
// and takes the keyboard, and gives it back to that window as it goes.
void show_about(App& app) {
    static GtkWidget* panel = nullptr;
    if (panel == nullptr) {
        const Context& context = app.context();
        panel = gtk_about_dialog_new();
        g_object_set(panel, "program-name", context.product_name.c_str(), "version", context.version.c_str(),
                     "comments", context.about_comments.c_str(), nullptr);
        // Closed, it is only put away until it is asked for again.
        g_signal_connect(panel, "response", G_CALLBACK(gtk_widget_hide), nullptr);
        window_rules::keyboard_back_to_parent(GTK_WINDOW(panel));
    }
    Window* parent = focused_window(app);
    gtk_window_set_transient_for(GTK_WINDOW(panel), parent != nullptr ? toplevel_of(parent) : nullptr);
    window_rules::present(GTK_WINDOW(panel));
}

// The other applications' windows, through the window manager: hiding them minimizes each (as the ICCCM's
// iconic state, which every window manager honours), and showing them again maps back those this program
// hid and that are still minimized; windows the person minimized stay so. Without a window manager that
// lists its clients (EWMH) there is nothing to ask, and both do nothing.
namespace ewmh {

// Windows this program minimized for "Hide Others", until "Show All". Main loop only.
std::vector<::Window>& hidden_by_us() {
    static std::vector<::Window> windows;
    return windows;
}

std::vector<unsigned long> property(Display* x, ::Window window, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 4096, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32)
        values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data != nullptr) XFree(data);
    return values;
}

bool has(const std::vector<unsigned long>& values, unsigned long value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The managed windows of other applications that a person works in (no panels, docks or desktop).
std::vector<::Window> other_clients(Display* x) {
    ::Window root = DefaultRootWindow(x);
    std::vector<::Window> out;
    const unsigned long own = static_cast<unsigned long>(::getpid());
    const Atom dock = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DOCK", False);
    const Atom desktop = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    for (unsigned long client : property(x, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        if (has(property(x, client, "_NET_WM_PID", XA_CARDINAL), own)) continue;
        auto types = property(x, client, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        if (has(types, dock) || has(types, desktop)) continue;
        out.push_back(client);
    }
    return out;
}

// ICCCM's WM_STATE: 1 normal, 3 iconic; 0 when it has none.
unsigned long wm_state(Display* x, ::Window window) {
    Atom state = XInternAtom(x, "WM_STATE", False);
    auto values = property(x, window, "WM_STATE", state);
    return values.empty() ? 0 : values[0];
}

Display* managed_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    if (!gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                             gdk_atom_intern_static_string("_NET_CLIENT_LIST")))
        return nullptr;
    return gdk_x11_display_get_xdisplay(display);
}

void hide_others(App&) {
    Display* x = managed_display();
    if (x == nullptr) return;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (::Window client : other_clients(x)) {
        if (wm_state(x, client) != NormalState) continue;
        std::vector<::Window>& hidden = hidden_by_us();
        if (XIconifyWindow(x, client, DefaultScreen(x)) != 0 &&
            std::find(hidden.begin(), hidden.end(), client) == hidden.end())
            hidden.push_back(client);
    }
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
}

void show_all(App&) {
    Display* x = managed_display();
    std::vector<::Window> hidden;
    hidden.swap(hidden_by_us());
    if (x == nullptr) return;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    auto clients = other_clients(x);
    for (::Window client : hidden)
        // Mapping an iconic window asks the window manager to make it normal again (ICCCM 4.1.4).
        if (std::find(clients.begin(), clients.end(), client) != clients.end() && wm_state(x, client) == IconicState)
            XMapWindow(x, client);
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace ewmh

// The switches a check item with a role shows: their state is the application's, never the item's own.
std::optional<bool> role_state(App& app, std::string_view role) {
    if (role == "toggleContinuousSpellChecking") return app.spell_checking();
    if (role == "toggleSmartInsertDelete") return app.smart_insert_delete();
    return std::nullopt;
}

constexpr const char* activation_key = "murmurly-menu-activation";

void on_activate(GtkMenuItem* widget, gpointer data);

// Ticks the switch items of a widget tree (menus hang under their items) as the application's state says.
void tick_switches(App& app, GtkWidget* widget) {
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        auto* activation = static_cast<Activation*>(g_object_get_data(G_OBJECT(widget), activation_key));
        if (activation != nullptr)
            if (std::optional<bool> state = role_state(app, activation->role)) {
                activation->checked = *state;
                g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(&on_activate), activation);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *state);
                g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(&on_activate), activation);
            }
    }
    if (GTK_IS_MENU_ITEM(widget))
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) tick_switches(app, submenu);
    if (GTK_IS_MENU_SHELL(widget) || GTK_IS_BOX(widget) || GTK_IS_WINDOW(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next) tick_switches(app, GTK_WIDGET(child->data));
        g_list_free(children);
    }
}

// A switch changed: every window's menu bar shows it.
void refresh_switches(App& app) {
    for (Window* window : app.windows())
        if (GtkWindow* top = toplevel_of(window)) tick_switches(app, GTK_WIDGET(top));
}

void perform_role(App& app, std::string_view role) {
    if (role == "about") return show_about(app);
    if (role == "hideOthers") return ewmh::hide_others(app);
    if (role == "showAll") return ewmh::show_all(app);
    if (role == "toggleContinuousSpellChecking") {
        app.set_spell_checking(!app.spell_checking());
        return refresh_switches(app);
    }
    if (role == "toggleSmartInsertDelete") {
        app.set_smart_insert_delete(!app.smart_insert_delete());
        return refresh_switches(app);
    }
    if (role == "bringAllToFront") {
        for (Window* window : app.windows())
            if (window->is_visible()) window->focus();
        return;
    }
    Window* window = focused_window(app);
    if (window == nullptr) return;
    GtkWindow* top = toplevel_of(window);
    if (role == "minimize") return window->minimize();
    if (role == "closeWindow") {
        // As the window's close button: the close request goes to the hooks, which may keep the window.
        if (top != nullptr) gtk_window_close(top);
        return;
    }
    if (top != nullptr && (role == "fullscreen" || role == "zoom")) {
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(top));
        GdkWindowState state = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState(0);
        if (role == "fullscreen") {
            if (state & GDK_WINDOW_STATE_FULLSCREEN) {
                gtk_window_unfullscreen(top);
            } else {
                platform::window_chrome::will_enter_full_screen(*window);
                gtk_window_fullscreen(top);
            }
        } else {
            if (gtk_window_is_maximized(top)) gtk_window_unmaximize(top);
            else gtk_window_maximize(top);
        }
        return;
    }
    static constexpr std::pair<std::string_view, const char*> editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {"pasteAndMatchStyle", WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT},
    };
    for (const auto& [name, command] : editing)
        if (role == name)
            if (WebKitWebView* view = web_view_of(window)) webkit_web_view_execute_editing_command(view, command);
}

void on_activate(GtkMenuItem* widget, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (activation->check) {
        // The tick follows the application's state, never the click itself: the command sets it anew.
        g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(&on_activate), data);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), activation->checked);
        g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(&on_activate), data);
    }
    try {
        if (!activation->role.empty()) perform_role(*activation->app, activation->role);
        if (activation->id.empty()) return;
        const MenuEventHandler& handler = activation->app->composition().menu_event;
        if (handler) handler(*activation->app, activation->id);
    } catch (...) {
        // A command's failure is its own; the menu goes on.
        platform::failures::report_current(
            fmt::format("menu: the command {} failed", activation->id.empty() ? activation->role : activation->id));
    }
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

void add_accelerator(GtkWidget* widget, const MenuItem& item, GtkAccelGroup* keys) {
    if (item.accelerator.empty()) return;
    std::optional<Accelerator> accelerator = parse_accelerator(item.accelerator);
    if (!accelerator) return;
    if (item.accelerator_shown_only) {
        // The web view takes these keys itself; the label only tells them.
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        if (GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accelerator->key, accelerator->modifiers);
        return;
    }
    gtk_widget_add_accelerator(widget, "activate", keys, accelerator->key, accelerator->modifiers, GTK_ACCEL_VISIBLE);
}

void fill_menu(App& app, GtkWidget* menu, const std::vector<MenuItem>& items, GtkAccelGroup* keys) {
    gtk_menu_set_accel_group(GTK_MENU(menu), keys);
    for (const MenuItem& item : items) {
        GtkWidget* widget = nullptr;
        const bool checked = role_state(app, item.role).value_or(item.checked);
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else if (item.check) {
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Set before the handler is connected: setting it activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
        }
        if (!item.separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.submenu.empty()) {
                GtkWidget* submenu = gtk_menu_new();
                fill_menu(app, submenu, item.submenu, keys);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            } else {
                add_accelerator(widget, item, keys);
                auto* activation = new Activation{&app, item.id, item.role, item.check, checked};
                g_object_set_data(G_OBJECT(widget), activation_key, activation);
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), activation, free_activation,
                                      GConnectFlags(0));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator out;
    unsigned modifiers = 0;
    while (true) {
        // The key itself may be "+" or "-", so a part ends at a "+" that is not the text's last byte.
        size_t plus = text.size() > 1 ? text.find('+', 0) : std::string_view::npos;
        if (plus == std::string_view::npos || plus + 1 >= text.size()) break;
        std::string_view part = text.substr(0, plus);
        text.remove_prefix(plus + 1);
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "Cmd") modifiers |= GDK_CONTROL_MASK;
        else if (part == "Shift") modifiers |= GDK_SHIFT_MASK;
        else if (part == "Alt" || part == "Option") modifiers |= GDK_MOD1_MASK;
        else return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    if (text.size() == 1) {
        unsigned char c = static_cast<unsigned char>(text[0]);
        if (c >= 0x80) return std::nullopt;
        out.key = gdk_unicode_to_keyval(g_ascii_tolower(static_cast<gchar>(c)));
    } else {
        out.key = gdk_keyval_from_name(std::string(text).c_str());
        if (out.key == GDK_KEY_VoidSymbol) return std::nullopt;
    }
    out.modifiers = GdkModifierType(modifiers);
    return out;
}

std::string mnemonic_text(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
            out += '&';
            ++i;
        } else if (c == '&') {
            out += '_';
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

GtkWidget* build_menu_bar(App& app, const std::vector<Menu>& menus, GtkAccelGroup* keys) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const Menu& menu : menus) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic_text(menu.text).c_str());
        GtkWidget* submenu = gtk_menu_new();
        fill_menu(app, submenu, menu.items, keys);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

}  // namespace shell::gtk_menu
