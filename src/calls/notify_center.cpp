/*
 * Keeps the installed notification service and a record of the identifiers it was given. A post is
 * counted in `flying` before it goes out; when the service settles it, `landed` lowers that count
 * and, if it reached the screen, lists it in `shown`. Removals ask both records, so they also
 * reach a post still on its way. Clicks come back through a copy of the delegate. Each piece of
 * state has its own mutex; the locks are not nested, and the center is called with none of them
 * held.
 */
#include "calls/notify_center.hpp"

#include "calls/notify_tags.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace notify_center {
namespace {

std::mutex center_lock;
std::shared_ptr<NotificationCenter> installed;

std::mutex delivered_lock;
std::vector<std::string> shown;
// Posts on their way to the service, by identifier: not shown yet, but already ours to take away.
std::map<std::string, unsigned> flying;

std::mutex delegate_lock;
Delegate* the_delegate = new Delegate;  // never destroyed: the service's thread may still call it at exit

// Hands out a shared copy, so the center stays alive for the caller even if `install` replaces it
// meanwhile.
std::shared_ptr<NotificationCenter> current() {
    std::scoped_lock hold(center_lock);
    return installed;
}

// Copied out so the callbacks run without `delegate_lock`; one that calls `set_delegate` would
// otherwise lock it twice.
Delegate delegate() {
    std::scoped_lock hold(delegate_lock);
    return *the_delegate;
}

void forget(std::string_view identifier) {
    std::scoped_lock hold(delivered_lock);
    std::erase(shown, identifier);
}

// The service is done with a post of `identifier`.
void landed(const std::string& identifier, bool on_screen) {
    std::scoped_lock hold(delivered_lock);
    // Counted, not flagged: with two posts of one identifier under way, the first landing leaves 1
    // and the entry stays until the second. The entry can also be missing, since `install` clears
    // the map.
    if (auto found = flying.find(identifier); found != flying.end() && --found->second == 0) flying.erase(found);
    // A failed post leaves `shown` as it was, so an earlier notification with the same identifier
    // stays listed.
    if (!on_screen) return;
    // A replaced notification keeps one place, at the end.
    std::erase(shown, identifier);
    shown.push_back(identifier);
}

// The identifiers that `covered` picks among the shown ones (which it forgets) and those on their way.
std::vector<std::string> take(const std::function<bool(const std::string&)>& covered) {
    std::scoped_lock hold(delivered_lock);
    std::vector<std::string> taken;
    std::ranges::copy_if(shown, std::back_inserter(taken), covered);
    std::erase_if(shown, covered);
    // Entries on their way stay in the map, since only `landed` may lower their count. An
    // identifier in both records is returned once: shown {a, b} and flying {b: 1}, all covered,
    // give {a, b}.
    for (const auto& [identifier, count] : flying)
        if (covered(identifier) && std::ranges::count(taken, identifier) == 0) taken.push_back(identifier);
    return taken;
}

}  // namespace

void install(std::shared_ptr<NotificationCenter> center) {
    std::shared_ptr<NotificationCenter> replaced;
    {
        std::scoped_lock hold(center_lock);
        replaced = std::exchange(installed, std::move(center));
    }
    // Ended outside the lock: a center's end waits for its service thread, whose callbacks take the lock.
    replaced.reset();
    // What an earlier service showed is not this one's to close.
    std::scoped_lock hold(delivered_lock);
    shown.clear();
    flying.clear();
}

bool available() { return current() != nullptr; }

bool service_present() {
    auto center = current();
    return center && center->present();
}

std::shared_ptr<NotificationCenter> center() { return current(); }

// The categories are set before `install` makes the center reachable for posts. When the
// connection fails, whatever was installed before stays.
void connect(std::map<std::string, std::vector<platform::notifications::NotificationAction>> categories,
             const std::string& bus_address, std::chrono::milliseconds answer_limit) {
    platform::notifications::ServiceEvents events{
        .action = [](const std::string& identifier,
                     const std::string& action) { did_receive_response(identifier, action); },
        .closed = [](const std::string& identifier) { closed_by_service(identifier); },
        .log = [](const std::string& line) { lib::log_line(line); }};
    auto connected =
        platform::notifications::connect_session(std::string(lib::bundle_identifier), std::move(events), bus_address,
                                                answer_limit);
    if (!connected) {
        lib::log_line(fmt::format("notify: no D-Bus session ({}); notifications are not shown", connected.error()));
        return;
    }
    (*connected)->set_categories(std::move(categories));
    install(std::move(*connected));
}

void set_delegate(Delegate callbacks) {
    std::scoped_lock hold(delegate_lock);
    *the_delegate = std::move(callbacks);
}

// An unset callback counts as not handled. All three come from one copy, so a `set_delegate` in
// between can't mix two setups.
void did_receive_response(const std::string& identifier, const std::string& action) {
    Delegate callbacks = delegate();
    if (callbacks.action && callbacks.action(identifier, action)) return;
    if (callbacks.push_click && callbacks.push_click(identifier)) return;
    if (callbacks.click) callbacks.click(identifier);
}

void closed_by_service(const std::string& identifier) { forget(identifier); }

void post(const NotificationPost& post, Posted done) {
    auto center = current();
    if (!center) {
        if (done) done(std::unexpected(std::string(no_service)));
        return;
    }
    {
        // Counted before `show`: if the post settled first, `landed` would find no entry and the
        // count raised afterwards would never fall.
        std::scoped_lock hold(delivered_lock);
        ++flying[post.identifier];
    }
    center->show(post, {.answered = std::move(done),
                        .settled = [identifier = post.identifier](bool on_screen) { landed(identifier, on_screen); }});
}

void remove_notification(std::string_view identifier) {
    auto center = current();
    if (!center) return;
    center->close(identifier);
    forget(identifier);
}

void clear_delivered(std::optional<std::string_view> tag) {
    auto center = current();
    if (!center) return;
    // `take` has released its lock before the first close, so a close reported back through
    // `closed_by_service` can take it.
    for (const std::string& id : take([&](const std::string& id) { return !tag || notify_tags::in_tag(id, *tag); }))
        center->close(id);
}

void sweep_call_cards(const std::optional<std::string>& live_call_id) {
    auto center = current();
    if (!center) return;
    // With live id "7", "call-native-7" stays and "call-native-8" goes; without a live id both go.
    // Other identifiers are not touched.
    auto stale = [&](const std::string& id) {
        return id.starts_with("call-native-") && (!live_call_id || id != "call-native-" + *live_call_id);
    };
    for (const std::string& id : take(stale)) center->close(id);
}

std::vector<std::string> delivered() {
    std::scoped_lock hold(delivered_lock);
    return shown;
}

}  // namespace notify_center
