/*
 * Pure functions give the update panel its button colours and bounded notes height.
 */
#include "update/updates_release_view.hpp"

#include <algorithm>
#include <cmath>

namespace updates_release_view {

ButtonColours button_colours(Accent accent, bool dark) {
    if (accent == Accent::sky) return {dark ? "#0091FF" : "#0088FF", dark ? "#007CDB" : "#0077E0", "#FFFFFF"};
    return {"#44D62C", dark ? "#5FE04A" : "#3BBE25", "#0A1F05"};
}

int notes_height(double natural) {
    // NaN would pass through the clamp, and its cast to int is undefined.
    if (!std::isfinite(natural)) return 240;
    // Rounds up before clamping: 100.2 gives 101, 5 gives 16.
    return static_cast<int>(std::clamp(std::ceil(natural), 16.0, 240.0));
}

}  // namespace updates_release_view
