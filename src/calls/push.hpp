#pragma once
// Pushes and the page's side of them: the ring of recent message ids that pushes and page notifications
// share (a message shown once by either is not shown again), the push state (the source's token, the
// page's live mark, the routing data of the last clicked push), whether a push is shown or kept quiet,
// and the page commands push_token, push_live and push_take. Linux has no push service: no source is
// installed by the program, so no token is ever reported; tests hand payloads in through a `PushSource`.
// Any thread: the state keeps its own lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace push {

// How many message ids the ring keeps; remembering one more drops the oldest.
inline constexpr size_t recent_messages = 200;

// True when `message_id` is in the ring.
bool seen_message(std::string_view message_id);

// Puts `message_id` into the ring when it is not there yet (remembering one more drops the oldest): true
// when it was not, and the caller is the one to show its message. A show of that message starting meanwhile then finds it taken, so two shows on their way
// at once post one notification.
bool note_message(std::string message_id);

// Takes `message_id` out of the ring: the show that noted it posted nothing, and a later one may.
void forget_message(std::string_view message_id);

// Empties the ring (tests).
void forget_messages();

// The routing data of one push, from its payload's "data" object.
struct PushOpen {
    std::string reason;
    std::optional<std::string> channel_id;
    std::optional<std::string> message_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> call_id;
    std::optional<std::string> task_id;
    bool operator==(const PushOpen&) const = default;
};

// One received push: what it shows and its routing data, if it has any.
struct Push {
    std::string title;
    std::string body;
    std::optional<PushOpen> open;
};

// Reads a payload (its JSON text: {"aps": {"alert": {"title", "body"} or text}, "data": {...}}). A payload
// that cannot be read, lacks "data" or a token-shaped "reason" carries no routing data; each id is read
// only when it is a JSON string of 1 to 20 ASCII digits.
Push push_from(std::string_view payload);

// The routing data as the page takes it: the members in their fixed order, null for an absent id.
nlohmann::ordered_json open_json(const PushOpen& open);

// Where push payloads come from. The program installs none on Linux.
class PushSource {
public:
    virtual ~PushSource() = default;
    // The device token as lower-case hexadecimal, once the source has one.
    virtual std::optional<std::string> token() = 0;
    // Hands each payload to `deliver` (JSON text), on any thread, until the source is dropped.
    virtual void start(std::function<void(std::string payload)> deliver) = 0;
};
void install_source(std::shared_ptr<PushSource> source);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The page's live mark goes stale this long after its last ping.
inline constexpr std::chrono::seconds live_for{150};

// Sets (true) or clears (false) the page's live mark at `now`; a wake from sleep clears it.
void set_live(bool live, std::chrono::steady_clock::time_point now);

// Whether a push is shown, or kept quiet because the page is live (and notifies by itself) or its message
// was shown already.
enum class Presentation { shown, quiet };
Presentation will_present(const Push& push, std::chrono::steady_clock::time_point now);

// A payload arriving: shown as a notification of its own, or kept quiet; logged either way.
void receive(std::string_view payload, std::chrono::steady_clock::time_point now);

// A click on the notification `identifier`: true when it was a shown push. With routing data, that data
// becomes the pending open and the page is nudged to take it (`nudge`, run on the main thread).
bool clicked(const std::string& identifier, const std::function<void()>& nudge);

// The last clicked push's routing data, taken once.
std::optional<PushOpen> take_pending();

// Puts push_token, push_live and push_take into the page-command table, with a live mark read from
// `clock`. Main thread.
void register_page_commands(Clock clock = std::chrono::steady_clock::now);

// Empties the state (tests).
void reset();

}  // namespace push
