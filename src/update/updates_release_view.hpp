#pragma once
// The update panel's looks apart from the toolkit: the default button's accent colours. Any thread.

#include <string>

namespace updates_release_view {

// The page's accent: "fog" (green) unless the page chose "sky" (blue).
enum class Accent { fog, sky };

// The default button's colours as "#RRGGBB": its face, its face under the pointer, and its title.
struct ButtonColours {
    std::string normal;
    std::string hover;
    std::string title;
};
ButtonColours button_colours(Accent accent, bool dark);

// Where the notes area stops: the notes' natural height clamped to 16 … 240 points.
int notes_height(double natural);

}  // namespace updates_release_view
