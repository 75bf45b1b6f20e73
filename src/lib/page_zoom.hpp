#pragma once
// The page zoom: its eleven levels and the steps between them, the level kept for the process and in the
// file "zoom" of the app data folder. Any thread; the level is kept behind one lock of its own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

inline constexpr std::array<double, 11> zoom_levels = {0.5, 0.75, 0.85, 1.0, 1.15, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Two levels closer than this are one: a kept 1.0009 is 1.0 for the steps.
inline constexpr double zoom_tolerance = 0.001;
inline constexpr double zoom_reset_level = 1.0;
inline constexpr double zoom_min = 0.5;
inline constexpr double zoom_max = 3.0;

enum class ZoomStep { reset, in, out };

// The level a step leads to from `current`, which need not be one of the levels: in, the first level
// above current + tolerance; out, the first level below current - tolerance; at either end it stays.
double next_zoom(double current, ZoomStep step);

// The file's text as a level: a decimal number 0.5 to 3 with blanks around it allowed; anything else
// (words, "nan", "inf", numbers outside) is no level.
std::optional<double> parse_zoom(std::string_view text);

// The level as its shortest decimal text: 1 as "1", 1.25 as "1.25"; no line end.
std::string zoom_text(double level);

// The file "zoom" in the app data folder of the person's home; none when that does not resolve.
std::optional<std::filesystem::path> zoom_file_path();

// The level of this process: kept once read or set; read first from the file, 1.0 when it holds no level. A
// file the reader refuses is moved aside and logged; when it cannot be, save_page_zoom writes nothing this run.
double page_zoom();
void set_page_zoom(double level);
// Forgets the kept level, so the next read goes to the file again (for tests).
void forget_page_zoom();

// A kept level is a short number; a larger file holds none.
inline constexpr uint64_t zoom_file_max_bytes = 64;

// Writes the level into the file, making its folders, on the blocking pool (a step may come at any time on
// the main loop; the run's end writes what is still pending: state_file::finish_all); a failure is logged.
void save_page_zoom(double level);

}  // namespace lib
