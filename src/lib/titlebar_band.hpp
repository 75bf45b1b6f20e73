#pragma once
// The drag band over the top of the main window's page: the zones the page marks as dragging the window or
// as its own controls, and the decision for a press in the band. Any thread; the zones are kept behind a
// lock of their own, held only to read or replace them.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace titlebar_band {

// The band's height in CSS px; in window points, this times the page zoom.
inline constexpr double band_css = 96;
// The page sends at most this many zones; more are not looked at.
inline constexpr size_t max_zones = 512;

// A rectangle from the top-left corner of the page's viewport; `drags` false marks one of the page's
// own controls, which takes its clicks.
struct DragZone {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool drags = false;
    bool operator==(const DragZone&) const = default;
};

// The page's list as the command reads it: an array of arrays of exactly five numbers, or nullopt for
// any other shape.
std::optional<std::vector<std::array<double, 5>>> read_zones(const nlohmann::json& zones);

// The first 512 entries whose numbers are all finite, with a positive width and height and some part in
// the band, clipped to the band's 96 px; `drags` is the fifth number not being 0.
std::vector<DragZone> filter_zones(const std::vector<std::array<double, 5>>& entries);

// Where the engine draws an edge that lies at `edge` window points: the pixel boundary it snaps the edge to.
// It snaps each edge of a box to the nearest boundary, and one exactly halfway to the boundary after it
// (the one to the right or below, also left of or above the origin).
double pixel_edge(double edge);

// The zone that decides at a point: the last of the list that the engine draws over the pixel holding the
// point, with the zone's edges snapped as `pixel_edge` snaps them.
std::optional<DragZone> zone_at(const std::vector<DragZone>& zones, double px, double py);

// Replaces the kept zones by these (CSS px), scaled by the band's zoom into window points.
void set_drag_zones(const std::vector<DragZone>& zones);
std::vector<DragZone> drag_zones();

// The zoom the band was last framed for, and whether it catches anything (the mode is Overlay).
void set_zoom(double zoom);
double zoom();
void set_active(bool active);
bool active();

// A left press without Control at a point of the band (window points): true when the band is active and
// the deciding zone drags.
bool catches(double px, double py);

// What the desktop's title-bar double-click setting asks for.
enum class DoubleClick { toggle_maximize, minimize, lower, none };
DoubleClick double_click_action(std::string_view setting);

// Back to the start: no zones, zoom 1, not active (for tests).
void reset();

}  // namespace titlebar_band
