#include "calls/call_sound.hpp"

#include "base/state_file.hpp"
#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "platform/paths.hpp"
#include "platform/ring.hpp"
#include "platform/shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <expected>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace call_sound {
namespace {

namespace fs = std::filesystem;
using shell::Invoke;

static_assert(max_bytes <= shell::max_raw_body_bytes, "the shell takes a whole copy from the page");

constexpr std::string_view not_bytes = "the copy's bytes, raw or an array of bytes";

// The id header counts only as visible ASCII and tab.
std::optional<std::string> header_text(const Invoke& invoke, std::string_view name) {
    std::optional<std::string> value = invoke.header(name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string os_error_text(int number) { return fmt::format("{} (os error {})", std::strerror(number), number); }

// The copy's bytes from a raw body or a JSON array of bytes.
std::expected<std::string, std::string> body_bytes(const Invoke& invoke) {
    if (const shell::RawBody* raw = invoke.raw()) {
        if (raw->bytes.size() > max_bytes) return std::unexpected(std::string(not_bytes));
        return raw->bytes;
    }
    // Arguments the shell did not take (larger than any copy) are neither.
    const nlohmann::json* array = invoke.json();
    if (array == nullptr || !array->is_array() || array->size() > max_bytes)
        return std::unexpected(std::string(not_bytes));
    std::string bytes;
    bytes.reserve(array->size());
    for (const nlohmann::json& item : *array) {
        if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() > 255)
            return std::unexpected(std::string(not_bytes));
        bytes.push_back(static_cast<char>(item.get<int64_t>()));
    }
    return bytes;
}

// One save at a time: two writers on one ".part" name would mix their bytes.
std::mutex save_lock;

// The page's copy of the person's ringtone, kept as the one file of the sounds folder.
std::expected<void, std::string> keep(const Invoke& invoke) {
    std::optional<std::string> id = header_text(invoke, "sound-id");
    std::expected<std::string, std::string> bytes = body_bytes(invoke);
    if (!bytes) return std::unexpected(bytes.error());
    if (!id || id->empty() || id->size() > 20 || !all_digits(*id) || bytes->empty())
        return std::unexpected("not a call sound");

    std::optional<fs::path> folder = sounds_dir();
    if (!folder) return std::unexpected("no cache directory");
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error) return std::unexpected(os_error_text(error.value()));

    std::scoped_lock hold(save_lock);
    fs::path kept = *folder / (*id + ".m4a");
    // Through "<id>.part", made afresh: whatever stands at either name is replaced, never written through.
    if (auto written = state_file::write_whole(kept, *bytes, "part"); !written)
        return std::unexpected(written.error());

    // One ringtone at a time: everything else in the folder goes.
    for (fs::directory_iterator entry(*folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().filename() == kept.filename()) continue;
        std::error_code ignored;
        fs::remove_all(entry->path(), ignored);
    }
    return {};
}

// The ring now playing; main thread only.
struct RingSlot {
    std::unique_ptr<platform::ring::Player> player;
    uint64_t serial = 0;
    bool built_in = false;
};

RingSlot& slot() {
    static RingSlot* kept = new RingSlot;
    return *kept;
}

void append_le(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string make_tone() {
    constexpr uint32_t rate = 8000;
    constexpr uint32_t ring_samples = rate * 12 / 10;
    constexpr uint32_t samples = rate * 32 / 10;
    std::string wav;
    wav.reserve(44 + samples * 2);
    wav += "RIFF";
    append_le(wav, 36 + samples * 2, 4);
    wav += "WAVEfmt ";
    append_le(wav, 16, 4);
    append_le(wav, 1, 2);  // PCM
    append_le(wav, 1, 2);  // mono
    append_le(wav, rate, 4);
    append_le(wav, rate * 2, 4);
    append_le(wav, 2, 2);
    append_le(wav, 16, 2);
    wav += "data";
    append_le(wav, samples * 2, 4);
    for (uint32_t i = 0; i < samples; ++i) {
        double t = static_cast<double>(i) / rate;
        double value = 0;
        if (i < ring_samples) {
            // Soft edges, so the loop does not click.
            double edge = std::min({1.0, t / 0.02, (static_cast<double>(ring_samples - i) / rate) / 0.02});
            value = edge * 0.3 * (std::sin(2 * std::numbers::pi * 440 * t) + std::sin(2 * std::numbers::pi * 480 * t));
        }
        append_le(wav, static_cast<uint32_t>(static_cast<int16_t>(std::lround(value * 32767 / 2))), 2);
    }
    return wav;
}

void drop_ring() {
    RingSlot& ring = slot();
    if (ring.player) ring.player->stop();
    ring.player.reset();
}

// Starts the built-in ring for `serial`, or logs that nothing rings.
void play_built_in(uint64_t serial) {
    auto player =
        platform::ring::play_looped_bytes(built_in_tone(), "audio/x-wav", ring_volume, [serial](const std::string& reason) {
            if (slot().serial == serial && slot().built_in) {
                lib::log_line("call: native ringtone playback failed: " + reason);
                drop_ring();
            }
        });
    if (!player) {
        lib::log_line("call: native ringtone playback failed: " + player.error());
        return;
    }
    slot() = {.player = std::move(*player), .serial = serial, .built_in = true};
}

}  // namespace

const std::string& built_in_tone() {
    static const std::string* tone = new std::string(make_tone());
    return *tone;
}

void play(const std::optional<std::filesystem::path>& kept, uint64_t serial) {
    drop_ring();
    if (kept) {
        // A ringtone that does not decode gives way to the built-in one.
        auto player = platform::ring::play_looped(*kept, ring_volume, [serial](const std::string&) {
            if (slot().serial != serial || slot().built_in) return;
            drop_ring();
            play_built_in(serial);
        });
        if (player) {
            slot() = {.player = std::move(*player), .serial = serial, .built_in = false};
            return;
        }
    }
    play_built_in(serial);
}

void stop(uint64_t serial) {
    if (slot().serial != serial || !slot().player) return;
    drop_ring();
}

std::optional<uint64_t> ringing() {
    if (!slot().player || !slot().player->playing()) return std::nullopt;
    return slot().serial;
}

bool ringing_built_in() { return slot().player && slot().built_in; }

std::optional<std::filesystem::path> kept_sound(std::string_view sound) {
    if (sound.empty() || sound.size() > 20 || !all_digits(sound)) return std::nullopt;
    std::optional<fs::path> folder = sounds_dir();
    if (!folder) return std::nullopt;
    fs::path file = *folder / (std::string(sound) + ".m4a");
    if (::access(file.c_str(), R_OK) != 0) return std::nullopt;
    return file;
}

std::optional<std::filesystem::path> sounds_dir() {
    std::filesystem::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_cache_folder(home, std::string(lib::bundle_identifier)) / "call-sounds";
}

void register_page_commands() {
    // The body is the copy itself, not arguments: it is read only once the caller is admitted. Only the own
    // page writes files, as the main window may show a foreign page during sign-in.
    lib::register_command("call_sound_keep",
                          {.read = lib::no_arguments([](const lib::AppContext&, const Invoke& invoke) {
                               auto kept = keep(invoke);
                               if (kept) invoke.responder.resolve(nullptr);
                               else invoke.responder.reject(kept.error());
                           }),
                           .guard = lib::Guard::own_page,
                           .refusal = "not this page's",
                           // The copy is written whole, which may wait on the disk.
                           .runs = lib::Runs::task});
}

}  // namespace call_sound
