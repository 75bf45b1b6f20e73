#include "lib/titlebar_band.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace titlebar_band {
namespace {

struct Band {
    std::mutex mutex;
    std::vector<DragZone> zones;  // window points
    double zoom = 1.0;
    bool active = false;
};

Band& band() {
    static Band* instance = new Band;  // read by the main loop until the process ends
    return *instance;
}

}  // namespace

std::optional<std::vector<std::array<double, 5>>> read_zones(const nlohmann::json& zones) {
    if (!zones.is_array()) return std::nullopt;
    std::vector<std::array<double, 5>> entries;
    entries.reserve(std::min(zones.size(), max_zones));
    for (const nlohmann::json& item : zones) {
        if (!item.is_array() || item.size() != 5) return std::nullopt;
        std::array<double, 5> entry{};
        for (size_t i = 0; i < 5; ++i) {
            if (!item[i].is_number()) return std::nullopt;
            entry[i] = item[i].get<double>();
        }
        // Only the first entries are ever looked at; the rest is read for its shape alone.
        if (entries.size() < max_zones) entries.push_back(entry);
    }
    return entries;
}

std::vector<DragZone> filter_zones(const std::vector<std::array<double, 5>>& entries) {
    std::vector<DragZone> kept;
    size_t count = std::min(entries.size(), max_zones);
    for (size_t i = 0; i < count; ++i) {
        const auto& [x, y, w, h, drags] = entries[i];
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(drags))
            continue;
        if (!(w > 0) || !(h > 0) || !(y < band_css) || !(y + h > 0)) continue;
        double top = std::max(y, 0.0);
        double bottom = std::min(y + h, band_css);
        kept.push_back({x, top, w, bottom - top, drags != 0});
    }
    return kept;
}

double pixel_edge(double edge) {
    // The engine lays out in 64ths of a pixel; the page's numbers come back through a float division by the
    // zoom, a hair off that grid, and are put back on it before the half is rounded.
    double layout = std::round(edge * 64) / 64;
    return std::floor(layout + 0.5);
}

std::optional<DragZone> zone_at(const std::vector<DragZone>& zones, double px, double py) {
    const double column = std::floor(px), row = std::floor(py);
    for (auto zone = zones.rbegin(); zone != zones.rend(); ++zone)
        if (pixel_edge(zone->x) <= column && column < pixel_edge(zone->x + zone->w) && pixel_edge(zone->y) <= row &&
            row < pixel_edge(zone->y + zone->h))
            return *zone;
    return std::nullopt;
}

void set_drag_zones(const std::vector<DragZone>& zones) {
    Band& kept = band();
    std::lock_guard lock(kept.mutex);
    kept.zones.clear();
    kept.zones.reserve(zones.size());
    for (const DragZone& zone : zones)
        kept.zones.push_back(
            {zone.x * kept.zoom, zone.y * kept.zoom, zone.w * kept.zoom, zone.h * kept.zoom, zone.drags});
}

std::vector<DragZone> drag_zones() {
    std::lock_guard lock(band().mutex);
    return band().zones;
}

void set_zoom(double zoom) {
    std::lock_guard lock(band().mutex);
    band().zoom = zoom;
}

double zoom() {
    std::lock_guard lock(band().mutex);
    return band().zoom;
}

void set_active(bool active) {
    std::lock_guard lock(band().mutex);
    band().active = active;
}

bool active() {
    std::lock_guard lock(band().mutex);
    return band().active;
}

bool catches(double px, double py) {
    Band& kept = band();
    std::lock_guard lock(kept.mutex);
    if (!kept.active || kept.zones.empty()) return false;
    std::optional<DragZone> zone = zone_at(kept.zones, px, py);
    return zone && zone->drags;
}

DoubleClick double_click_action(std::string_view setting) {
    if (setting == "none" || setting == "menu") return DoubleClick::none;
    if (setting == "minimize") return DoubleClick::minimize;
    if (setting == "lower") return DoubleClick::lower;
    // "toggle-maximize" and its horizontal and vertical forms, and any word this program does not know.
    return DoubleClick::toggle_maximize;
}

void reset() {
    Band& kept = band();
    std::lock_guard lock(kept.mutex);
    kept.zones.clear();
    kept.zoom = 1.0;
    kept.active = false;
}

}  // namespace titlebar_band
