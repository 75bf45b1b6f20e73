#pragma once
// The assistant Zephyn's 14 tools: the catalogue it chooses from, the typed reading of a call's arguments,
// the executor that runs one tool on the grant-relative file operations, and the call flow that asks the
// person (folder picker, write consent) through a ConsentAsker. Runs on the answer job's thread; several
// calls may run at once. The grant-state lock is taken only around list changes and saves, never across a
// dialog.

#include "claude/zephyn/zephyn_scope.hpp"
#include "claude/zephyn/zephyn_files.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephyn_tools {

// One argument's value as the call sent it; monostate: an argument without a value.
using ArgValue = std::variant<std::monostate, std::string, int64_t, bool>;
struct Arg {
    std::string name;
    ArgValue value;
};
// The call's arguments by name; a later argument of the same name replaces an earlier one.
using ArgMap = std::map<std::string, ArgValue, std::less<>>;
ArgMap arg_map(const std::vector<Arg>& args);

// Typed reads: the value when it is of that kind, else "" / the fallback / false.
std::string string_arg(const ArgMap& args, std::string_view name);
int64_t integer_arg(const ArgMap& args, std::string_view name, int64_t fallback);
bool boolean_arg(const ArgMap& args, std::string_view name);

// The catalogue as answered to the `tools` ask, in its fixed order.
enum class ArgType { string, integer, boolean };
std::string_view type_word(ArgType type);  // "string", "integer", "boolean"
using ArgDefault = std::variant<std::monostate, std::string_view, int64_t, bool>;
struct ToolArg {
    std::string_view name;
    std::string_view description;
    ArgType type = ArgType::string;
    bool required = false;
    ArgDefault default_value;  // monostate: none
};
struct Tool {
    std::string_view name;
    std::string_view description;
    std::vector<ToolArg> args;
    bool read_only = false;
};
const std::vector<Tool>& catalogue();

// What the executor answers.
struct Content {
    std::vector<zephyn_files::ContentItem> items;
    bool is_error = false;
};
struct AttachFolder {};
struct NeedsWriteConsent {
    std::string grant_id;
    std::string grant_name;
};
using ToolOutcome = std::variant<Content, AttachFolder, NeedsWriteConsent>;

// Runs one tool on `grants` (a copy; for revoke_grant the kept list itself, which it changes). The
// keep-going check comes first and between the steps of long operations.
ToolOutcome run_tool(zephyn_files::Grants& grants, std::string_view name, const ArgMap& args,
                     const std::filesystem::path& trash, const zephyn_files::KeepGoing& keep_going);

// The person's side of a call, implemented by the app's dialogs. Both calls block the calling thread until
// the person answers; no lock is held meanwhile.
class ConsentAsker {
public:
    virtual ~ConsentAsker() = default;
    // The folder picker and the new grant; nothing when cancelled or refused.
    virtual std::optional<zephyn_scope::KeptGrant> attach_folder() = 0;
    // The write consent for one folder: yes or no.
    virtual bool ask_write_consent(const std::string& grant_name, const std::string& display_path) = 0;
};

// What one call needs from around it.
struct CallSeams {
    ConsentAsker* asker = nullptr;         // none: no folder chosen, no consent
    zephyn_files::KeepGoing still_wanted;  // the ask's keep-going check; empty: always
    // Writes zephyn.json; called with the grant-state lock held, only when the grant list changed.
    std::function<void(const zephyn_scope::ZephynState&)> save;
    std::filesystem::path trash;  // the trash folder (zephyn_files::home_trash)
};

// The `call` ask: runs the tool on a copy of the kept grants (revoke_grant on the kept list under the
// lock), runs the picker for attach_folder, and asks the write consent at most once per call, running the
// tool again after a yes.
Content run_call(std::string_view name, const std::vector<Arg>& args, const CallSeams& seams);

}  // namespace zephyn_tools
