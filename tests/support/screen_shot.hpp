#pragma once
// Shots of a test's X display through GDK, for the tests that link GTK and look at what a program shows.
// Each shot a test takes is kept for people to look at.

#include "support/waits.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <thread>

namespace test_support {

// Takes shots of `area` of the screen until more than `enough` of its pixels are of the colour `rgb`, or
// the wait limit ends: a page paints some time after it has loaded. Keeps the last shot as `file`.
// Answers how many of its pixels were of the colour; nothing when the screen gave no shot.
inline std::optional<size_t> shot_until_covered(GdkDisplay* display, const GdkRectangle& area,
                                                const std::array<guchar, 3>& rgb, size_t enough,
                                                const std::filesystem::path& file) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = nullptr;
    size_t covered = 0;
    for (auto deadline = std::chrono::steady_clock::now() + wait_limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(250))) {
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
        if (shot == nullptr) return std::nullopt;
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        covered = 0;
        for (int row = 0; row < area.height; ++row)
            for (int column = 0; column < area.width; ++column) {
                const guchar* p = pixels + row * stride + column * channels;
                if (p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2]) ++covered;
            }
        if (covered > enough) break;
    }
    if (shot == nullptr) return std::nullopt;
    std::filesystem::create_directories(file.parent_path());
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return covered;
}

// Where the colour `rgb` is on the screen: the box around all of its pixels; nothing when no pixel is of
// it, or the screen gave no shot.
inline std::optional<GdkRectangle> colour_box(GdkDisplay* display, const std::array<guchar, 3>& rgb) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) return std::nullopt;
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    int left = gdk_pixbuf_get_width(shot), top = gdk_pixbuf_get_height(shot), right = -1, bottom = -1;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] != rgb[0] || p[1] != rgb[1] || p[2] != rgb[2]) continue;
            left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
        }
    g_object_unref(shot);
    if (right < 0) return std::nullopt;
    return GdkRectangle{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace test_support
