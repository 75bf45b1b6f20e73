/*
 * Checks the update panel's layout helpers with plain values and no window: the indent of list
 * items in the notes, the button colours for each accent and theme, and the height of the notes
 * field.
 */
#include "platform/update_panel.hpp"
#include "update/updates_release_view.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(UpdatesNotes, ListItemsIndentToTheirText) {
    struct Case {
        std::string line;
        // Counted in bytes, not characters: an en dash takes three, so with its blank it gives 4.
        // The marker needs a blank after it, so "- " gives 2 and "-" gives nothing.
        std::optional<size_t> prefix;
    } cases[] = {
        {"  \u2022 a long text", 6},  // two blanks, the bullet's three bytes, a blank
        {"\u25E6\titem", 4},
        {"- item", 2},
        {"\u2013 item", 4},
        {"\u2014  item", 5},
        {"* item", 2},
        {"12) item", 4},
        {"3. item", 3},
        {"-item", std::nullopt},
        {"12 item", std::nullopt},
        {"1x item", std::nullopt},
        {"plain text", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"- ", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::update_panel::list_item_prefix(c.line), c.prefix) << c.line;
}

TEST(UpdatesPanelLook, AccentColoursAndNotesHeight) {
    using updates_release_view::Accent;
    struct Case {
        Accent accent;
        bool dark;
        const char* normal;
        const char* hover;
        const char* title;
    } cases[] = {
        {Accent::sky, false, "#0088FF", "#0077E0", "#FFFFFF"},
        {Accent::sky, true, "#0091FF", "#007CDB", "#FFFFFF"},
        {Accent::fog, false, "#44D62C", "#3BBE25", "#0A1F05"},
        {Accent::fog, true, "#44D62C", "#5FE04A", "#0A1F05"},
    };
    for (const auto& c : cases) {
        auto colours = updates_release_view::button_colours(c.accent, c.dark);
        EXPECT_EQ(colours.normal, c.normal);
        EXPECT_EQ(colours.hover, c.hover);
        EXPECT_EQ(colours.title, c.title);
    }
    // The height is rounded up and kept within 16 to 240. NaN compares false with every number, so
    // it needs a defined result of its own: the greatest height.
    EXPECT_EQ(updates_release_view::notes_height(3), 16);
    EXPECT_EQ(updates_release_view::notes_height(100.2), 101);
    EXPECT_EQ(updates_release_view::notes_height(5000), 240);
    EXPECT_EQ(updates_release_view::notes_height(std::numeric_limits<double>::quiet_NaN()), 240);
}

}  // namespace
