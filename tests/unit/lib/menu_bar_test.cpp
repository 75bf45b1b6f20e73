/*
 * Checks the menu bar both as the list of menus that build_menu_bar returns for a product name and
 * a language, and as a lib::MenuBar that holds such a list and finds, changes, adds and removes
 * items by id. The layout test turns the menus into short strings with shape and compares them
 * with a table, so a failure prints the entry that differs. The text test walks four languages,
 * and the last two tests follow single items and their handlers through a MenuBar. Handlers are
 * stored and looked up here but not called, so no running app is needed.
 */
#include "lib/menu_bar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using shell::Menu;
using shell::MenuItem;

// "id=accelerator" for items with an id, "role:name" for the shell's standard ones ("check:name" for its
// switches; "role:name/id" for one that hands an id on after its action), "-" for a separator, "text>" and
// its items in brackets for a submenu.
std::vector<std::string> shape(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const MenuItem& item : items) {
        // The order of the branches decides what an item with several traits shows as: a separator
        // wins over a submenu, and a submenu over a role or an id.
        if (item.separator) {
            out.emplace_back("-");
        } else if (!item.submenu.empty()) {
            std::string text = item.text + ">[";
            // Each inner entry ends in ";", the last one too, so a submenu with one switch and no
            // accelerator reads "Substitutions>[check:toggleSmartInsertDelete=;]".
            for (const std::string& inner : shape(item.submenu)) text += inner + ";";
            out.push_back(text + "]");
        } else if (!item.role.empty()) {
            // The "=" stands even without an accelerator: the role showAll with the id show_all
            // gives "role:showAll/show_all=".
            out.push_back((item.check ? "check:" : "role:") + item.role + (item.id.empty() ? "" : "/" + item.id) + "=" +
                          item.accelerator);
        } else {
            out.push_back(item.id + "=" + item.accelerator);
        }
    }
    return out;
}
std::vector<std::string> shape(const Menu& menu) { return shape(menu.items); }

TEST(MenuBar, FiveMenusWithTheirIdsAndAccelerators) {
    std::vector<Menu> bar = lib::build_menu_bar("Murmurly", "en");
    // An assertion that ends the test, because the loop below uses the same index for the bar and
    // for the five cases.
    ASSERT_EQ(bar.size(), 5u);
    struct Case {
        std::string title;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"Murmurly",
         {"role:about=", "check_updates=", "-", "hide=", "role:hideOthers=", "role:showAll/show_all=", "-",
          "quit=CmdOrCtrl+Q"}},
        {"&Edit",
         {"role:undo=CmdOrCtrl+Z", "role:redo=CmdOrCtrl+Shift+Z", "-", "role:cut=CmdOrCtrl+X", "role:copy=CmdOrCtrl+C",
          "role:paste=CmdOrCtrl+V", "role:pasteAndMatchStyle=CmdOrCtrl+Alt+Shift+V", "role:selectAll=CmdOrCtrl+A", "-",
          "Spelling and Grammar>[check:toggleContinuousSpellChecking=;]",
          "Substitutions>[check:toggleSmartInsertDelete=;]"}},
        {"&View",
         {"reload=CmdOrCtrl+R", "home=", "back=CmdOrCtrl+[", "forward=CmdOrCtrl+]", "-",
          "zoom_reset=", "zoom_in=CmdOrCtrl+=", "zoom_out=CmdOrCtrl+-", "-", "role:fullscreen=F11"}},
        {"&Window",
         {"role:minimize=CmdOrCtrl+M", "role:zoom=", "-", "show_main=CmdOrCtrl+0", "role:closeWindow=CmdOrCtrl+W", "-",
          "role:bringAllToFront="}},
        {"&Help", {"show_logs="}},
    };
    for (size_t i = 0; i < bar.size(); ++i) {
        SCOPED_TRACE(cases[i].title);
        EXPECT_EQ(bar[i].text, cases[i].title);
        EXPECT_EQ(shape(bar[i]), cases[i].items);
    }
    // The edit keys the web view has stay its own; the menu only shows them. Pasting as plain text has no key
    // of the web view's: the menu takes it.
    for (const MenuItem& item : bar[1].items) {
        if (!item.separator && item.submenu.empty()) {
            EXPECT_EQ(item.accelerator_shown_only, item.role != "pasteAndMatchStyle") << item.role;
        }
    }
    // Every role is one the shell knows.
    auto known = [](const std::vector<MenuItem>& items, auto& self) -> void {
        for (const MenuItem& item : items) {
            self(item.submenu, self);
            if (!item.role.empty()) {
                EXPECT_NE(std::ranges::find(shell::standard_roles, item.role), std::end(shell::standard_roles))
                    << item.role;
            }
        }
    };
    for (const Menu& menu : bar) known(menu.items, known);
}

TEST(MenuBar, TextsInEachLanguageWithTheProductName) {
    struct Case {
        std::string language;
        std::vector<std::string> titles;
        std::string about, quit, reload, home, show_main, logs;
    };
    const Case cases[] = {
        {"en",
         {"Murmurly", "&Edit", "&View", "&Window", "&Help"},
         "About Murmurly",
         "Quit Murmurly",
         "Reload Page",
         "Back to Murmurly",
         "Murmurly",
         "Show Logs"},
        {"de",
         {"Murmurly", "&Bearbeiten", "&Darstellung", "&Fenster", "&Hilfe"},
         "Über Murmurly",
         "Murmurly beenden",
         "Seite neu laden",
         "Zurück zu Murmurly",
         "Murmurly",
         "Protokolle anzeigen"},
        {"fr",
         {"Murmurly", "&Édition", "&Présentation", "&Fenêtre", "&Aide"},
         "À propos de Murmurly",
         "Quitter Murmurly",
         "Recharger la page",
         "Retour à Murmurly",
         "Murmurly",
         "Afficher les journaux"},
        {"ru",
         {"Murmurly", "&Правка", "&Вид", "&Окно", "&Справка"},
         "О программе Murmurly",
         "Завершить Murmurly",
         "Обновить страницу",
         "Назад в Murmurly",
         "Murmurly",
         "Показать журналы"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // A MenuBar is built here so that items can be looked up by id, whatever their position.
        // The about item has no id, only a role, so it is read as the first item of the first
        // menu.
        lib::MenuBar bar(lib::build_menu_bar("Murmurly", c.language));
        std::vector<std::string> titles;
        for (const Menu& menu : bar.menus()) titles.push_back(menu.text);
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(bar.menus()[0].items[0].text, c.about);
        EXPECT_EQ(bar.item("quit")->text, c.quit);
        EXPECT_EQ(bar.item("reload")->text, c.reload);
        EXPECT_EQ(bar.item("home")->text, c.home);
        EXPECT_EQ(bar.item("show_main")->text, c.show_main);
        EXPECT_EQ(bar.item("show_logs")->text, c.logs);
    }
}

TEST(MenuBar, MenuTextFillsEveryNameMark) {
    EXPECT_EQ(lib::menu_text("about", "X", "en"), "About X");
    // The name itself holds the mark. It must come out as given, so text that was just filled in
    // may not be searched for marks again.
    EXPECT_EQ(lib::menu_text("hide", "Mur{name}", "de"), "Mur{name} ausblenden");
    // An unknown key comes back as its own text.
    EXPECT_EQ(lib::menu_text("no.such.key", "X", "en"), "no.such.key");
}

TEST(MenuBar, PluginItemsComeAndGoAtTheirPlace) {
    lib::MenuBar bar(lib::build_menu_bar("Murmurly", "en"));
    MenuItem tools;
    tools.id = "claude_local_tools";
    tools.text = "Allow";
    tools.check = true;
    int clicks = 0;
    // Index 2 is the place of the first separator, which moves down by one; check_updates keeps
    // index 1.
    ASSERT_TRUE(bar.insert(0, 2, tools, [&clicks](shell::App&) { ++clicks; }));
    EXPECT_EQ(bar.find("claude_local_tools"), (lib::MenuBar::Place{0, 2}));
    EXPECT_EQ(bar.menus()[0].items[1].id, "check_updates");
    // One item per id; an item past the end goes last; a missing submenu or an empty id takes nothing.
    EXPECT_FALSE(bar.insert(0, 0, tools));
    EXPECT_EQ(bar.find("claude_local_tools"), (lib::MenuBar::Place{0, 2}));
    MenuItem later;
    later.id = "zephyn_files";
    EXPECT_TRUE(bar.insert(0, 99, later));
    EXPECT_EQ(bar.find("zephyn_files")->index, bar.menus()[0].items.size() - 1);
    // The bar has five menus, 0 to 4, so 5 names none.
    EXPECT_FALSE(bar.insert(5, 0, MenuItem{"other"}));
    EXPECT_FALSE(bar.insert(0, 0, MenuItem{}));

    EXPECT_TRUE(bar.handler("claude_local_tools"));
    // The result tells whether the state changed: the first call turns the mark on, the same call
    // again finds it on and returns false, as does an unknown id.
    EXPECT_TRUE(bar.set_checked("claude_local_tools", true));
    EXPECT_FALSE(bar.set_checked("claude_local_tools", true));
    EXPECT_TRUE(bar.item("claude_local_tools")->checked);
    EXPECT_FALSE(bar.set_checked("no_such", true));

    // Removing an item drops its handler along with it, so neither find nor handler knows the id
    // afterwards.
    EXPECT_TRUE(bar.remove("claude_local_tools"));
    EXPECT_FALSE(bar.remove("claude_local_tools"));
    EXPECT_FALSE(bar.find("claude_local_tools"));
    EXPECT_FALSE(bar.handler("claude_local_tools"));
    EXPECT_EQ(clicks, 0);
}

TEST(MenuBar, TheUpdateCheckWaitsForItsOwner) {
    lib::MenuBar bar(lib::build_menu_bar("Murmurly", "en"));
    // The item starts disabled in the bar as built; as with set_checked, enabling it a second time
    // returns false.
    EXPECT_FALSE(bar.item("check_updates")->enabled);
    EXPECT_EQ(bar.item("check_updates")->text, "Check for Updates…");
    EXPECT_TRUE(bar.set_enabled("check_updates", true));
    EXPECT_FALSE(bar.set_enabled("check_updates", true));
    EXPECT_TRUE(bar.set_text("check_updates", "Restart to Update to 2.0"));
    bool asked = false;
    bar.set_handler("check_updates", [&asked](shell::App&) { asked = true; });
    EXPECT_TRUE(bar.handler("check_updates"));
    // A handler given before the bar is built stays when it is.
    lib::MenuBar early;
    // At this point early has no menus at all, so the handler is kept by id alone and set_menus
    // must not clear it.
    early.set_handler("check_updates", [&asked](shell::App&) { asked = true; });
    early.set_menus(lib::build_menu_bar("Murmurly", "en"));
    EXPECT_TRUE(early.handler("check_updates"));
    EXPECT_TRUE(early.find("check_updates"));
    // An empty function takes the handler away; the item itself is not removed by this.
    bar.set_handler("check_updates", {});
    EXPECT_FALSE(bar.handler("check_updates"));
}

}  // namespace
