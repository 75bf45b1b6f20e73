/*
 * Builds the menus as plain data and then edits them by id. Small helpers shape each item: a
 * command carries an id that a click reports, while a standard item carries a role for the shell.
 * Texts go through menu_text, which puts in the product name. MenuBar's methods find an item by
 * its id, change it in place and answer whether anything changed, so that a caller can leave the
 * shown bar alone when nothing did.
 */
#include "lib/menu_bar.hpp"

#include "lib/texts.hpp"

#include <algorithm>
#include <cstddef>

namespace lib {
namespace {

// Has no id, so find never returns it and it can be neither changed nor removed by id.
shell::MenuItem separator() {
    shell::MenuItem item;
    item.separator = true;
    return item;
}

// The id is what ties a click to its action: it must be spelled as on_menu_event compares it, or
// be given a handler.
shell::MenuItem command(std::string id, std::string text, std::string accelerator = {}) {
    shell::MenuItem item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.accelerator = std::move(accelerator);
    return item;
}

// One of the shell's standard actions; `keys` are the standard keys, which the web view takes itself when
// `shown_only`; `then` is handed to the menu handler after the action.
shell::MenuItem standard(std::string role, std::string text, std::string keys = {}, bool shown_only = false,
                         std::string then = {}) {
    shell::MenuItem item;
    // Stays empty unless the caller names a follow-up, and an item with an empty id cannot be
    // reached through find. Show All passes "show_all" and so can be.
    item.id = std::move(then);
    item.role = std::move(role);
    item.text = std::move(text);
    item.accelerator = std::move(keys);
    item.accelerator_shown_only = shown_only;
    return item;
}

// One of the shell's standard switches, ticked as the shell's state says.
shell::MenuItem check_switch(std::string role, std::string text) {
    shell::MenuItem item = standard(std::move(role), std::move(text));
    // Marks the item as a switch; `checked` is left at its default, since the shell supplies the
    // state.
    item.check = true;
    return item;
}

// The nested items lie one level deeper than find searches, so an id on one of them would not be
// found.
shell::MenuItem submenu(std::string text, std::vector<shell::MenuItem> items) {
    shell::MenuItem item;
    item.text = std::move(text);
    item.submenu = std::move(items);
    return item;
}

}  // namespace

std::string menu_text(std::string_view key, std::string_view product_name, std::string_view language) {
    std::string text(tr_in(key, language));
    constexpr std::string_view mark = "{name}";
    // The search goes on behind the inserted name, so a product name that itself holds "{name}" is
    // not expanded again and the loop ends. With "About {name}" and "Abc" the mark is at 6, the
    // text becomes "About Abc" and the next search starts at 9.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + product_name.size()))
        text.replace(at, mark.size(), product_name);
    return text;
}

std::string menu_text(std::string_view key, std::string_view product_name) {
    return menu_text(key, product_name, ui_language());
}

shell::MenuItem make_show_main_item(std::string_view product_name) {
    return command("show_main", std::string(product_name), "CmdOrCtrl+0");
}

shell::Menu build_view_menu(std::string_view product_name, std::string_view language) {
    // Refers to this call's arguments, so it must not outlive the call.
    auto text = [&](std::string_view key) { return menu_text(key, product_name, language); };
    return {text("view"),
            {
                command("reload", text("reload"), "CmdOrCtrl+R"),
                command("home", text("home")),
                command("back", text("back"), "CmdOrCtrl+["),
                command("forward", text("forward"), "CmdOrCtrl+]"),
                separator(),
                command("zoom_reset", text("zoom.actual")),
                command("zoom_in", text("zoom.in"), "CmdOrCtrl+="),
                command("zoom_out", text("zoom.out"), "CmdOrCtrl+-"),
                separator(),
                standard("fullscreen", text("fullscreen"), "F11"),
            }};
}

// The order of the menus is part of the contract: the application menu has to stay first, because
// application_menu is index 0 and insert takes menus by index.
std::vector<shell::Menu> build_menu_bar(std::string_view product_name, std::string_view language) {
    auto text = [&](std::string_view key) { return menu_text(key, product_name, language); };
    // The update check's text and state belong to the updater, which enables it and answers its clicks.
    shell::MenuItem updates = command("check_updates", text("updates"));
    // Has to be set before the list below, which takes a copy of the item.
    updates.enabled = false;
    return {
        {std::string(product_name),
         {
             standard("about", text("about")),
             updates,
             separator(),
             // The application's own hide, which needs no window manager; Show All brings back what it hid
             // as well as the other applications' windows.
             command("hide", text("hide")),
             standard("hideOthers", text("hideOthers")),
             standard("showAll", text("showAll"), {}, false, "show_all"),
             separator(),
             // Quitting goes through the application's quit path, which may ask first.
             command("quit", text("quit"), "CmdOrCtrl+Q"),
         }},
        {text("edit"),
         {
             standard("undo", text("undo"), "CmdOrCtrl+Z", true),
             standard("redo", text("redo"), "CmdOrCtrl+Shift+Z", true),
             separator(),
             standard("cut", text("cut"), "CmdOrCtrl+X", true),
             standard("copy", text("copy"), "CmdOrCtrl+C", true),
             standard("paste", text("paste"), "CmdOrCtrl+V", true),
             standard("pasteAndMatchStyle", text("pastePlain"), "CmdOrCtrl+Alt+Shift+V"),
             standard("selectAll", text("selectAll"), "CmdOrCtrl+A", true),
             separator(),
             submenu(text("spelling"), {check_switch("toggleContinuousSpellChecking", text("spelling.typing"))}),
             submenu(text("substitutions"),
                     {check_switch("toggleSmartInsertDelete", text("substitutions.smartCopy"))}),
         }},
        build_view_menu(product_name, language),
        {text("window"),
         {
             standard("minimize", text("minimize"), "CmdOrCtrl+M"),
             standard("zoom", text("zoom")),
             separator(),
             make_show_main_item(product_name),
             standard("closeWindow", text("closeWindow"), "CmdOrCtrl+W"),
             separator(),
             standard("bringAllToFront", text("bringAllToFront")),
         }},
        {text("help"), {command("show_logs", text("logs"))}},
    };
}

std::vector<shell::Menu> build_menu_bar(std::string_view product_name) {
    return build_menu_bar(product_name, ui_language());
}

std::optional<MenuBar::Place> MenuBar::find(std::string_view id) const {
    // Separators, submenus and most standard items have an empty id; without this check an empty
    // id would match the first of them.
    if (id.empty()) return std::nullopt;
    // Searches the items directly in each menu, not those in an item's own submenu. In the bar
    // built above, "show_main" is at {3, 3}: the fourth menu, behind Minimize, Zoom and a
    // separator.
    for (size_t m = 0; m < m_menus.size(); ++m)
        for (size_t i = 0; i < m_menus[m].items.size(); ++i)
            if (m_menus[m].items[i].id == id) return Place{m, i};
    return std::nullopt;
}

// The pointer leads into the bar's own vectors, so it must not be used after insert, remove or
// set_menus.
const shell::MenuItem* MenuBar::item(std::string_view id) const {
    std::optional<Place> place = find(id);
    return place ? &m_menus[place->submenu].items[place->index] : nullptr;
}

shell::MenuItem* MenuBar::find_item(std::string_view id) {
    std::optional<Place> place = find(id);
    return place ? &m_menus[place->submenu].items[place->index] : nullptr;
}

bool MenuBar::insert(size_t submenu, size_t index, shell::MenuItem item, MenuHandler handler) {
    // Checked before anything is touched, so a refused item leaves neither a menu entry nor a
    // handler behind. Unique ids also keep find unambiguous for inserted items.
    if (submenu >= m_menus.size() || item.id.empty() || find(item.id)) return false;
    std::vector<shell::MenuItem>& items = m_menus[submenu].items;
    // Copied first, because the item is moved into the menu before the handler is stored under its
    // id.
    std::string id = item.id;
    // An index past the end is cut to the end: 99 in a menu of one item becomes 1.
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(index, items.size())), std::move(item));
    // Without a handler, one that set_handler stored earlier under this id stays in force.
    if (handler) m_handlers.insert_or_assign(std::move(id), std::move(handler));
    return true;
}

bool MenuBar::remove(std::string_view id) {
    std::optional<Place> place = find(id);
    if (!place) return false;
    auto& items = m_menus[place->submenu].items;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(place->index));
    // Dropped with the item, so that a later item with the same id does not inherit the old click
    // action.
    if (auto handler = m_handlers.find(id); handler != m_handlers.end()) m_handlers.erase(handler);
    return true;
}

bool MenuBar::set_checked(std::string_view id, bool checked) {
    shell::MenuItem* item = find_item(id);
    // A plain item is turned into a switch even when `checked` is already equal, and that counts
    // as a change.
    if (item == nullptr || (item->check && item->checked == checked)) return false;
    item->check = true;
    item->checked = checked;
    return true;
}

bool MenuBar::set_enabled(std::string_view id, bool enabled) {
    shell::MenuItem* item = find_item(id);
    if (item == nullptr || item->enabled == enabled) return false;
    item->enabled = enabled;
    return true;
}

bool MenuBar::set_text(std::string_view id, std::string text) {
    shell::MenuItem* item = find_item(id);
    if (item == nullptr || item->text == text) return false;
    item->text = std::move(text);
    return true;
}

void MenuBar::set_handler(std::string_view id, MenuHandler handler) {
    // The id is not looked up in the bar, so a handler may be set before its item exists. An empty
    // handler removes the stored one.
    if (handler) m_handlers.insert_or_assign(std::string(id), std::move(handler));
    else if (auto found = m_handlers.find(id); found != m_handlers.end()) m_handlers.erase(found);
}

// Returns a copy, which stays usable when the entry is later replaced; an unknown id gives an
// empty function, which tests as false.
MenuHandler MenuBar::handler(std::string_view id) const {
    auto found = m_handlers.find(id);
    return found != m_handlers.end() ? found->second : MenuHandler{};
}

}  // namespace lib
