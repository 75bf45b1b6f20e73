/*
 * Turns a JSON push payload into a desktop notification, or keeps quiet when the page is live or
 * the message was already taken. `receive` parses, decides, claims the message id and posts; once
 * the service confirms, the identifier is kept with its routing data. `clicked` finds that entry
 * and leaves the data as pending, and the page fetches it once with `push_take`. `ring_lock`
 * guards the message ids and the lock in `PushState` the rest; neither is taken while the other is
 * held.
 */
#include "calls/push.hpp"

#include "calls/notify.hpp"
#include "calls/notify_center.hpp"
#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "platform/shell.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace push {
namespace {

std::mutex ring_lock;
// Message ids already claimed by a push or noted through `note_message`, oldest first.
std::deque<std::string> recent;

// How many shown pushes are remembered for their clicks.
constexpr size_t kept_pushes = 100;

// Never destroyed: a source's thread may still deliver while the process ends.
struct PushState {
    std::mutex lock;
    std::shared_ptr<PushSource> source;
    // The time of the last live mark; empty once the page is marked as not live.
    std::optional<std::chrono::steady_clock::time_point> live;
    // Routing data of the latest click that had any; a newer such click replaces it, and
    // `take_pending` empties it.
    std::optional<PushOpen> pending;
    // Numbers the identifiers. It counts attempts, failed ones included, and `reset` leaves it
    // alone, so no identifier comes twice in a run.
    uint64_t shown = 0;
    std::deque<std::pair<std::string, std::optional<PushOpen>>> posted;  // identifier, routing data
};

PushState& state() {
    static PushState* kept = new PushState;
    return *kept;
}

// Accepts only a JSON string of 1 to 20 digits: "123" passes, while the number 123, "" and "12a"
// do not.
bool digits_id(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 20 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Without a token-shaped reason there is no routing data at all, whereas a malformed id only
// leaves its own field empty.
std::optional<PushOpen> open_from(const nlohmann::json& root) {
    if (!root.is_object()) return std::nullopt;
    auto data = root.find("data");
    if (data == root.end() || !data->is_object()) return std::nullopt;
    auto reason = data->find("reason");
    if (reason == data->end() || !reason->is_string() || !notify::token_shaped(reason->get_ref<const std::string&>()))
        return std::nullopt;
    PushOpen open;
    open.reason = reason->get<std::string>();
    auto read = [&](const char* key, std::optional<std::string>& into) {
        auto value = data->find(key);
        if (value != data->end() && digits_id(*value)) into = value->get<std::string>();
    };
    read("channel_id", open.channel_id);
    read("message_id", open.message_id);
    read("workspace_id", open.workspace_id);
    read("call_id", open.call_id);
    read("task_id", open.task_id);
    return open;
}

nlohmann::ordered_json id_json(const std::optional<std::string>& id) {
    return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool seen_message(std::string_view message_id) {
    std::scoped_lock hold(ring_lock);
    return std::ranges::find(recent, message_id) != recent.end();
}

// Looks up and inserts under one lock, so of two threads with the same id just one gets true.
// Calling `seen_message` first and inserting later would let both through.
bool note_message(std::string message_id) {
    std::scoped_lock hold(ring_lock);
    if (std::ranges::find(recent, message_id) != recent.end()) return false;
    recent.push_back(std::move(message_id));
    // Drops the oldest id past the bound. A repeated id returned earlier and does not renew its
    // place.
    if (recent.size() > recent_messages) recent.pop_front();
    return true;
}

// Gives an id back after a failed show, so that a later push of the same message can be shown.
void forget_message(std::string_view message_id) {
    std::scoped_lock hold(ring_lock);
    std::erase(recent, message_id);
}

void forget_messages() {
    std::scoped_lock hold(ring_lock);
    recent.clear();
}

Push push_from(std::string_view payload) {
    Push push;
    // With `false` as the last argument a malformed payload gives a discarded value instead of an
    // exception, and the caller gets an empty push.
    nlohmann::json root = nlohmann::json::parse(payload, nullptr, false);
    if (root.is_discarded()) return push;
    // Read before the alert, so a push without any text still carries its routing data.
    push.open = open_from(root);
    if (!root.is_object()) return push;
    auto aps = root.find("aps");
    if (aps == root.end() || !aps->is_object()) return push;
    auto alert = aps->find("alert");
    if (alert == aps->end()) return push;
    // A plain string alert is the body, and the title stays empty; an object alert may fill either
    // one.
    if (alert->is_string()) push.body = alert->get<std::string>();
    if (alert->is_object()) {
        if (auto title = alert->find("title"); title != alert->end() && title->is_string()) push.title = *title;
        if (auto body = alert->find("body"); body != alert->end() && body->is_string()) push.body = *body;
    }
    return push;
}

// An id that is not set is written as null, so the page finds all six keys every time.
nlohmann::ordered_json open_json(const PushOpen& open) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["reason"] = open.reason;
    object["channel_id"] = id_json(open.channel_id);
    object["message_id"] = id_json(open.message_id);
    object["workspace_id"] = id_json(open.workspace_id);
    object["call_id"] = id_json(open.call_id);
    object["task_id"] = id_json(open.task_id);
    return object;
}

void install_source(std::shared_ptr<PushSource> source) {
    {
        std::scoped_lock hold(state().lock);
        state().source = source;
    }
    // Started after the lock is released: a source that delivers at once leads into `receive`,
    // which takes the same lock. A null source just clears the stored one.
    if (source) source->start([](std::string payload) { receive(payload, std::chrono::steady_clock::now()); });
}

void set_live(bool live, std::chrono::steady_clock::time_point now) {
    std::scoped_lock hold(state().lock);
    if (live) state().live = now;
    else state().live.reset();
}

// Only reads, so asking does not claim the message. A live page silences a push without routing
// data or without a task id; one with a task id goes on to the message check, as does any push
// with routing data while the page is away.
Presentation will_present(const Push& push, std::chrono::steady_clock::time_point now) {
    bool live = false;
    {
        std::scoped_lock hold(state().lock);
        // A mark later than now counts as live too.
        live = state().live && (*state().live >= now || now - *state().live < live_for);
    }
    if (!push.open) return live ? Presentation::quiet : Presentation::shown;
    if (live && !push.open->task_id) return Presentation::quiet;
    if (push.open->message_id && seen_message(*push.open->message_id)) return Presentation::quiet;
    return Presentation::shown;
}

void receive(std::string_view payload, std::chrono::steady_clock::time_point now) {
    Push push = push_from(payload);
    // The message is taken when its show begins, so a show of it that starts meanwhile keeps quiet.
    std::optional<std::string> message_id = push.open ? push.open->message_id : std::nullopt;
    // The id is claimed only when `will_present` says shown, so a push kept quiet by a live page
    // does not mark its message. `note_message` has the last word: if another thread claimed the
    // id after the check above it, this push stays quiet.
    if (will_present(push, now) == Presentation::quiet || (message_id && !note_message(*message_id))) {
        lib::log_line("push: quiet (the page live, or shown already)");
        return;
    }
    std::string identifier;
    {
        std::scoped_lock hold(state().lock);
        identifier = fmt::format("push-{}", ++state().shown);
    }
    notify_center::NotificationPost post{.identifier = identifier,
                                         .title = notify::cut(push.title, notify::title_characters),
                                         .body = notify::cut(push.body, notify::body_characters),
                                         .thread = std::nullopt,
                                         .category = std::nullopt,
                                         .silent = false,
                                         .lifetime = std::nullopt};
    // Holds copies, because `receive` does not wait for the answer and its locals may be gone by
    // then.
    notify_center::post(post, [identifier, open = push.open, message_id](std::expected<void, std::string> posted) {
        if (!posted) {
            lib::log_line(fmt::format("push: not shown ({})", posted.error()));
            if (message_id) forget_message(*message_id);
            return;
        }
        lib::log_line("push: shown (the page away)");
        std::scoped_lock hold(state().lock);
        state().posted.emplace_back(identifier, open);
        // The 101st entry pushes out the oldest, and `clicked` then returns false for that one.
        if (state().posted.size() > kept_pushes) state().posted.pop_front();
    });
}

// Returns true for any push still kept, with routing data or not, so false means the identifier
// belongs to something else. The entry stays, and a second click makes its data pending again.
bool clicked(const std::string& identifier, const std::function<void()>& nudge) {
    std::optional<PushOpen> open;
    {
        std::scoped_lock hold(state().lock);
        auto found =
            std::ranges::find(state().posted, identifier, &std::pair<std::string, std::optional<PushOpen>>::first);
        if (found == state().posted.end()) return false;
        // Copied while locked, since another push may drop the entry afterwards. Pending is set
        // before the nudge is queued, so a page that asks in response finds it.
        open = found->second;
        if (open) state().pending = open;
    }
    // A push without routing data: its click does nothing.
    if (!open) return true;
    lib::log_line(fmt::format("push: opened ({})", open->reason));
    if (nudge) (void)shell::run_on_main(nudge);
    return true;
}

std::optional<PushOpen> take_pending() {
    std::scoped_lock hold(state().lock);
    std::optional<PushOpen> taken = std::move(state().pending);
    // A moved-from optional still holds a value; without the reset a second take would return an
    // emptied `PushOpen`.
    state().pending.reset();
    return taken;
}

void register_page_commands(Clock clock) {
    // Other windows get null, as if there were nothing.
    lib::register_command("push_token",
                          {.read = lib::no_arguments([](const lib::AppContext&, const shell::Invoke& call) {
                               // The source is copied under the lock and asked for its token
                               // outside it, so a slow answer holds up no delivery.
                               std::shared_ptr<PushSource> source;
                               {
                                   std::scoped_lock hold(state().lock);
                                   source = state().source;
                               }
                               std::optional<std::string> token = source ? source->token() : std::nullopt;
                               if (!token) return call.responder.resolve(nullptr);
                               nlohmann::ordered_json answer = nlohmann::ordered_json::object();
                               answer["token"] = *token;
                               answer["bundle_id"] = lib::bundle_identifier;
                               answer["environment"] = "production";
                               call.responder.resolve(answer);
                           }),
                           .guard = lib::Guard::main_window});
    // Arguments are checked while reading, so a bad `live` fails before the handler exists. The
    // clock is read when the handler runs, which dates the mark from then.
    lib::register_command("push_live", {.read = [clock](const shell::Invoke& invoke) -> lib::ArgumentsRead {
                                            auto live = invoke.boolean("live");
                                            if (!live) return std::unexpected(live.error());
                                            return [live = *live, clock](const lib::AppContext&,
                                                                         const shell::Invoke& call) {
                                                set_live(live, clock());
                                                call.responder.resolve(nullptr);
                                            };
                                        },
                                        .guard = lib::Guard::main_window});
    lib::register_command("push_take",
                          {.read = lib::no_arguments([](const lib::AppContext&, const shell::Invoke& call) {
                               std::optional<PushOpen> open = take_pending();
                               if (open) call.responder.resolve(open_json(*open));
                               else call.responder.resolve(nullptr);
                           }),
                           .guard = lib::Guard::main_window});
}

void reset() {
    forget_messages();
    std::scoped_lock hold(state().lock);
    state().source.reset();
    state().live.reset();
    state().pending.reset();
    state().posted.clear();
}

}  // namespace push
