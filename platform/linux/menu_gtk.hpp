#pragma once
// The menu bar of one window on GTK 3: its widgets, its keyboard accelerators and the shell's standard
// actions. Private to the GTK shell. Main loop.

#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string_view>

namespace shell::gtk_menu {

// A key and its modifiers as GTK takes them.
struct Accelerator {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// "CmdOrCtrl+R", "CmdOrCtrl+Shift+Z", "F11": modifiers (CmdOrCtrl, Ctrl, Shift, Alt) and one key; none
// when a part is not known.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// "&Edit" as GTK's mnemonic text "_Edit": "&&" is an ampersand, an underscore is doubled.
std::string mnemonic_text(std::string_view text);

// The bar's widgets; the accelerators go into `keys`, which the caller attaches to the window.
GtkWidget* build_menu_bar(App& app, const std::vector<Menu>& menus, GtkAccelGroup* keys);

}  // namespace shell::gtk_menu
