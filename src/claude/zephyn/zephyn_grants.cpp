/*
 * Keeps the folders a person has opened to the assistant and the switch that allows file access at
 * all, and asks the questions that change them. A menu choice that needs an answer moves to a
 * background job, which shows the dialog, stores the outcome in the state behind
 * zephyn_scope::lock_state and saves it; a change of the switch then reaches the menu and status
 * callbacks. Those callbacks and the dialog provider live in one process-wide set and should be
 * installed first: without a provider a question counts as no, and a missing callback is skipped.
 * This code holds neither lock while a dialog is open or a callback runs.
 */
#include "claude/zephyn/zephyn_grants.hpp"

#include "base/clocks.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/zephyn/zephyn_files.hpp"
#include "lib/log.hpp"
#include "lib/texts.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace zephyn_grants {
namespace {

namespace fs = std::filesystem;
using zephyn_scope::KeptGrant;

// The mutex guards the three members only while they are set or copied out. Callers run their copy
// after unlocking.
struct Hooks {
    std::mutex mutex;
    std::shared_ptr<platform::consent::Consent> consent;
    std::function<void()> menu_sync;
    std::function<void()> status_changed;
};

Hooks& hooks() {
    static auto* instance = new Hooks;  // asked by answer jobs and dialog threads until the process ends
    return *instance;
}

// Starts false, so assistant_items answers an empty list until the first sync_menu_items call.
// Being atomic, it needs no hooks mutex.
std::atomic<bool>& available_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Whether the assistant's items are shown (the Mac is paired); every sync records the value it is given.
bool assistant_available() { return available_flag().load(); }

// The returned shared_ptr keeps the asker alive through an open dialog, even if set_consent
// replaces it meanwhile.
std::shared_ptr<platform::consent::Consent> consent() {
    std::lock_guard lock(hooks().mutex);
    return hooks().consent;
}

void run_menu_sync() {
    std::function<void()> sync;
    {
        std::lock_guard lock(hooks().mutex);
        sync = hooks().menu_sync;
    }
    // Called outside the lock: the mutex is not recursive, so a callback that came back to
    // set_menu_sync or consent() would otherwise deadlock.
    if (sync) sync();
}

bool confirm(std::string title, std::string text) {
    auto asker = consent();
    // With nobody to ask, the answer is no, so nothing is allowed by default.
    if (!asker) return false;
    return asker->confirm({std::move(title), std::move(text), std::string(lib::tr("claude.tools.yes")),
                           std::string(lib::tr("claude.tools.no"))});
}

// Replaces the first occurrence only and does not scan the inserted value again, so a folder that
// is itself named "{name}" is harmless. Text without the placeholder comes back unchanged.
std::string replaced(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string out(text);
    if (size_t at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
    return out;
}

// "grt_" and 16 hex digits of a keyed hash under keys fresh for this grant: unpredictable, and a
// collision with a kept id only moves on to the next try.
std::string grant_id(const std::string& root, int64_t added_ms, uint64_t attempt) {
    // A function-local static runs sodium_init once, even when several threads arrive together,
    // and before the key is drawn.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char key[crypto_shorthash_KEYBYTES];
    randombytes_buf(key, sizeof key);
    std::string input = fmt::format("{}\n{}\n{}", root, added_ms, attempt);
    unsigned char hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, reinterpret_cast<const unsigned char*>(input.data()), input.size(), key);
    std::string id = "grt_";
    for (unsigned char byte : hash) id += fmt::format("{:02x}", byte);
    return id;
}

std::string folder_name(const fs::path& root) {
    std::string name = root.filename().string();
    // The root "/" has no filename, so the whole path serves as its name; "/home/ana/Photos" gives
    // "Photos".
    if (name.empty()) name = root.string();
    return utf8::lossy(name);
}

void status_changed() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks().mutex);
        hook = hooks().status_changed;
    }
    if (hook) hook();
}

// The steps wait on the person's answer: the blocking pool is where such work runs.
void detached(std::function<void()> body) {
    runtime::post_blocking([body = std::move(body)] {
        try {
            body();
        } catch (...) {
            // The exception ends here, so a failed step does not reach the pool's thread.
            lib::log_caught("zephyn: a background step failed");
        }
    });
}

}  // namespace

void set_consent(std::shared_ptr<platform::consent::Consent> asker) {
    std::lock_guard lock(hooks().mutex);
    hooks().consent = std::move(asker);
}

void set_status_hook(std::function<void()> changed) {
    std::lock_guard lock(hooks().mutex);
    hooks().status_changed = std::move(changed);
}

// The state stays held from the duplicate check to the save, so two simultaneous calls for one
// folder cannot both add it.
std::expected<KeptGrant, std::string> grant_path(const fs::path& chosen) {
    auto state = zephyn_scope::lock_state();
    std::vector<KeptGrant> before = state->grants;
    const auto added_ms = static_cast<int64_t>(clocks::now_ms());
    std::error_code error;
    // Links and ".." are resolved first, so different spellings of one folder compare equal below.
    fs::path root = fs::canonical(chosen, error);
    if (error) return std::unexpected(std::string("not_found"));
    if (!fs::is_directory(root, error)) return std::unexpected(std::string("not_a_folder"));
    // A folder already granted answers its existing grant, id included. This comes before the
    // limit check, so choosing it again succeeds even when the list is full.
    for (const KeptGrant& grant : state->grants)
        if (fs::path(grant.root) == root) return grant;
    if (state->grants.size() >= zephyn_scope::max_grants) return std::unexpected(std::string("full"));
    std::string id;
    for (uint64_t attempt = 0;; ++attempt) {
        id = grant_id(root.string(), added_ms, attempt);
        bool taken = std::any_of(state->grants.begin(), state->grants.end(),
                                 [&](const KeptGrant& grant) { return grant.id == id; });
        if (!taken) break;
    }
    state->grants.push_back(KeptGrant{id, root.string(), folder_name(root), false, added_ms});
    if (state->grants != before) zephyn_scope::save_grants(*state);
    return state->grants.back();
}

std::optional<KeptGrant> grant_folder() {
    if (!zephyn_scope::files_allowed()) return std::nullopt;
    auto asker = consent();
    if (!asker) return std::nullopt;
    // The dialog may stay open for long, so the state is not locked here; grant_path takes the
    // lock itself afterwards.
    std::optional<fs::path> chosen = asker->choose_folder(std::string(lib::tr("zephyn.folder.title")));
    if (!chosen || chosen->empty()) return std::nullopt;
    auto granted = grant_path(*chosen);
    if (!granted) {
        // The caller only sees an empty result, the same as for a cancelled dialog; the reason
        // goes to the log.
        lib::log_line(fmt::format("zephyn: a folder not given: {}", granted.error()));
        return std::nullopt;
    }
    lib::log_line(fmt::format("zephyn: a folder given ({})", granted->id));
    return *granted;
}

claude_proto_zephyn::ZephynGrantList list_grants() {
    std::vector<KeptGrant> grants;
    bool files = false;
    {
        // Copies under the lock and builds the list after releasing it, so the path work in
        // display_path does not hold up other users of the state.
        auto state = zephyn_scope::lock_state();
        grants = state->grants;
        files = state->files;
    }
    claude_proto_zephyn::ZephynGrantList list;
    for (const KeptGrant& grant : grants) {
        auto* view = list.add_grants();
        view->set_id(grant.id);
        view->set_name(grant.name);
        view->set_display_path(zephyn_files::display_path(grant.root));
        view->set_writable(grant.writable);
    }
    // Reflects the global switch, not the grants: with files off it is true even if a grant is
    // writable.
    list.set_read_only(!files);
    return list;
}

bool revoke_grant(const std::string& id) {
    auto state = zephyn_scope::lock_state();
    // An unknown id changes nothing and skips the save.
    if (std::erase_if(state->grants, [&](const KeptGrant& grant) { return grant.id == id; }) == 0) return false;
    zephyn_scope::save_grants(*state);
    return true;
}

void set_files_allowed(bool on) {
    bool changed = false;
    {
        auto state = zephyn_scope::lock_state();
        changed = state->files != on;
        state->files = on;
        zephyn_scope::save_grants(*state);
    }
    // Setting the same value again still saves, but is neither logged nor announced. The status
    // callback runs after the state is released, so it may call list_grants.
    if (!changed) return;
    lib::log_line(on ? "zephyn: files allowed on this Mac" : "zephyn: files off on this Mac");
    status_changed();
}

void ask_files_consent() {
    if (confirm(std::string(lib::tr("zephyn.files.title")), std::string(lib::tr("zephyn.files.text"))))
        set_files_allowed(true);
    // Runs after either answer, and after the setting is stored, because assistant_items reads the
    // stored value.
    sync_menu_items(assistant_available());
}

// Only asks and reports the answer; no grant is changed here, so acting on a yes is up to the
// caller.
bool ask_write_consent(const std::string& grant_name, const std::string& shown_path) {
    bool yes = confirm(replaced(lib::tr("zephyn.write.title"), "{name}", grant_name),
                       replaced(lib::tr("zephyn.write.text"), "{path}", shown_path));
    lib::log_line(yes ? "zephyn: changes allowed in a folder" : "zephyn: changes not allowed in a folder");
    return yes;
}

std::vector<MenuItemState> assistant_items() {
    std::vector<MenuItemState> items;
    if (!assistant_available()) return items;
    bool files = zephyn_scope::files_allowed();
    items.push_back({"zephyn_files", std::string(lib::tr("zephyn.files")), true, files});
    // The folder item appears only while files are allowed, matching the check at the start of
    // grant_folder.
    if (files) items.push_back({"zephyn_folder", std::string(lib::tr("zephyn.folder")), false, false});
    return items;
}

void set_menu_sync(std::function<void()> sync) {
    std::lock_guard lock(hooks().mutex);
    hooks().menu_sync = std::move(sync);
}

void sync_menu_items(bool available) {
    // Stored before the callback runs, so a callback that calls assistant_items sees the new
    // value.
    available_flag().store(available);
    run_menu_sync();
}

// Turning files off takes effect at once, while turning them on needs a yes. True means the id was
// one of these items, whatever the person answers later.
bool on_menu_choice(const std::string& id) {
    if (id == "zephyn_files") {
        if (zephyn_scope::files_allowed()) {
            set_files_allowed(false);
            sync_menu_items(assistant_available());
        } else {
            // Publishes the still-off state before the question opens; ask_files_consent syncs
            // again once it is answered.
            sync_menu_items(assistant_available());
            detached([] { ask_files_consent(); });
        }
        return true;
    }
    if (id == "zephyn_folder") {
        detached([] { (void)grant_folder(); });
        return true;
    }
    return false;
}

}  // namespace zephyn_grants
