#include "claude/workspace/claude_git_env.hpp"

#include <algorithm>
#include <array>

namespace claude_git_env {
namespace {

constexpr std::array<std::string_view, 20> repository_variables = {
    // What `git rev-parse --local-env-vars` names.
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
    // The rest of the manual's list for the repository: its namespace and how far the search goes.
    "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    // Set for a receiving repository's hooks: its new objects wait in a folder of their own.
    "GIT_QUARANTINE_PATH"};

// The numbered config entries that GIT_CONFIG_COUNT counts: "_<digits>" after the prefix.
bool numbered_config(std::string_view name) {
    for (std::string_view prefix : {std::string_view("GIT_CONFIG_KEY_"), std::string_view("GIT_CONFIG_VALUE_")}) {
        if (!name.starts_with(prefix)) continue;
        std::string_view number = name.substr(prefix.size());
        return !number.empty() && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

}  // namespace

bool locates_repository(std::string_view name) {
    return std::ranges::find(repository_variables, name) != repository_variables.end() || numbered_config(name);
}

void drop_repository_variables(process::Environment& environment) {
    std::erase_if(environment, [](const auto& variable) { return locates_repository(variable.first); });
}

void drop_git_variables(process::Environment& environment) {
    std::erase_if(environment, [](const auto& variable) { return variable.first.starts_with("GIT_"); });
}

}  // namespace claude_git_env
