#pragma once
// The application's menu bar as plain data: the five menus with their ids, texts and accelerators, and the
// items that plugins add and keep at run time (the agent's local-tools switch, the assistant's items, the
// update check), each with the handler of its clicks. Any thread; the process-wide bar and its handlers
// live in menu_commands.

#include "platform/shell.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// The first submenu: the application menu, where plugins put their switches.
inline constexpr size_t application_menu = 0;

// The key's text in the language with every "{name}" replaced by the product name.
std::string menu_text(std::string_view key, std::string_view product_name, std::string_view language);
std::string menu_text(std::string_view key, std::string_view product_name);

// The application, Edit, View, Window and Help menus in the language. The services of other applications
// and the Edit additions that need the system's text panels (spelling, grammar, corrections, quotes, dashes,
// text replacement) have no counterpart in this web view.
std::vector<shell::Menu> build_menu_bar(std::string_view product_name, std::string_view language);
std::vector<shell::Menu> build_menu_bar(std::string_view product_name);
// Its parts: the View menu, and the Window menu's item that brings the main window forward.
shell::Menu build_view_menu(std::string_view product_name, std::string_view language);
shell::MenuItem make_show_main_item(std::string_view product_name);

// What a plugin's item does when clicked. Main loop.
using MenuHandler = std::function<void(shell::App&)>;

// The bar and the handlers of the items plugins added. Not locked: the process-wide one is.
class MenuBar {
public:
    MenuBar() = default;
    explicit MenuBar(std::vector<shell::Menu> menus) : m_menus(std::move(menus)) {}

    const std::vector<shell::Menu>& menus() const { return m_menus; }
    // New menus; the handlers set so far stay.
    void set_menus(std::vector<shell::Menu> menus) { m_menus = std::move(menus); }

    // Where the item with the id is: its submenu and its index there; the first of several.
    struct Place {
        size_t submenu = 0;
        size_t index = 0;
        bool operator==(const Place&) const = default;
    };
    std::optional<Place> find(std::string_view id) const;
    const shell::MenuItem* item(std::string_view id) const;

    // Puts the item at the index of the submenu (the end when past it) with the handler of its clicks.
    // False, changing nothing, when the submenu does not exist, the id is empty or already in the bar.
    bool insert(size_t submenu, size_t index, shell::MenuItem item, MenuHandler handler = {});
    // Removes the item and its handler; false when there is none.
    bool remove(std::string_view id);

    // Each answers whether the bar changed.
    bool set_checked(std::string_view id, bool checked);
    bool set_enabled(std::string_view id, bool enabled);
    bool set_text(std::string_view id, std::string text);

    // The handler of an item's clicks, also for an item of the bar's own table (the update check).
    void set_handler(std::string_view id, MenuHandler handler);
    MenuHandler handler(std::string_view id) const;

private:
    shell::MenuItem* find_item(std::string_view id);

    std::vector<shell::Menu> m_menus;
    std::map<std::string, MenuHandler, std::less<>> m_handlers;
};

}  // namespace lib
