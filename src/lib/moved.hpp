#pragma once
// The one-time move of the previous bundle identifier's data. Runs on the main thread before anything else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

// The web view's data, HTTP storage, cookie file, the application's data folder and its caches.
enum class MoveItem { WebKit, HttpStorage, Cookies, AppData, Caches };
inline constexpr MoveItem move_items[] = {MoveItem::WebKit, MoveItem::HttpStorage, MoveItem::Cookies, MoveItem::AppData,
                                          MoveItem::Caches};

// The previous identifier for the current one ("app.murmurly.mac.beta" -> "app.murmurly.messenger.beta"),
// or nullopt when the current identifier is not ours.
std::optional<std::string> previous_identifier(std::string_view current);

// The marker ".moved-from" in the current identifier's data folder.
std::filesystem::path moved_marker_path(const std::filesystem::path& home, const std::string& identifier);

// (previous path, current path) of one item.
std::pair<std::filesystem::path, std::filesystem::path> moved_item_paths(const std::filesystem::path& home,
                                                                         const std::string& previous,
                                                                         const std::string& current, MoveItem item);

// Moves the data of `current_identifier`'s predecessor under `home` and returns the log text, or nullopt
// when nothing was attempted (not our identifier, no home, marker present). Never fails.
std::optional<std::string> move_previous_data(std::string_view current_identifier,
                                              const std::optional<std::filesystem::path>& home);

// The run's move step: moves for the built-in identifier and HOME and logs what it did.
void move_previous_data_once();

}  // namespace lib
