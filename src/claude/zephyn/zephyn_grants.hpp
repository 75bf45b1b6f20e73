#pragma once
// What the person gives the assistant Zephyn and how: the files switch, the granted folders with their
// write permission (kept in zephyn.json by zephyn_scope), the folder picker that adds a grant, the consent
// dialogs, the agent's local-tools consent, and the assistant's menu items as data for the menu bar. Any
// thread except where a function says it blocks: those ask the person and must not run on the main thread.

#include "claude/proto/claude_proto_fwd.hpp"
#include "claude/zephyn/zephyn_scope.hpp"
#include "platform/consent.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephyn_grants {

// Where the person is asked; registered once at start (the shell's dialogs). Without one every question
// is answered no and every picker cancelled.
void set_consent(std::shared_ptr<platform::consent::Consent> consent);

// How the agent link learns that a switch changed (its status is sent afresh); set by the agent plugin.
void set_status_hook(std::function<void()> status_changed);

// ---- the grants ----

// Turns a chosen folder into its grant: the existing one for the same canonical folder, or a new one
// (saved). Codes: "not_found" (cannot be made canonical), "not_a_folder", "full" (100 grants).
std::expected<zephyn_scope::KeptGrant, std::string> grant_path(const std::filesystem::path& chosen);

// The folder picker and the new grant; nothing while the files switch is off or when the picker is
// cancelled. Logs the grant given or the code. Blocks.
std::optional<zephyn_scope::KeptGrant> grant_folder();

// The grants as the assistant sees them, in their kept order; read_only while the files switch is off.
claude_proto_zephyn::ZephynGrantList list_grants();

// Revokes a grant and saves when one was removed; true when one was.
bool revoke_grant(const std::string& id);

// ---- the switches and their dialogs ----

// Sets the files switch and saves (always); a change is logged and the service told.
void set_files_allowed(bool on);

// The files consent; its yes turns the switch on. Menu items re-synced after. Blocks.
void ask_files_consent();

// The write consent for one folder: yes or no, logged. The caller makes the grant writable. Blocks.
bool ask_write_consent(const std::string& grant_name, const std::string& display_path);


// ---- the menu items ----

// One item of the assistant's in the application menu, as it should stand now.
struct MenuItemState {
    std::string id;
    std::string text;
    bool check = false;  // a check item
    bool checked = false;
};

// The items "zephyn_files" (a check item: the files switch) and "zephyn_folder" (while files are allowed),
// in order, to stand right after "claude_local_tools" (index 2 when that item is missing); none while the
// assistant is not available.
std::vector<MenuItemState> assistant_items();

// Where the menu bar applies the items above; set by whoever owns the menu bar. The sync functions below
// record their flag and call it; without it they only record.
void set_menu_sync(std::function<void()> sync);
void sync_menu_items(bool available);

// A choice of one of these items by the person: true when `id` was one of them. Dialogs are started on
// threads of their own; the check mark a click set is put right by a sync first.
bool on_menu_choice(const std::string& id);

}  // namespace zephyn_grants
