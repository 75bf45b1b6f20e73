#pragma once
// What of this process's environment a git that we start may see. The program may itself run with git's
// variables set (started from a git hook, an editor's terminal or a script inside a repository), and git
// reads them before anything else: they would point our gits at another repository, index or config. Any
// thread.

#include "base/process.hpp"

#include <string_view>

namespace claude_git_env {

// Whether `name` is one of the variables that bind a git to one repository: where the repository, its work
// tree, index, objects, grafts, shallow list and replacements are, which namespace is read, where the search
// for a repository stops, and the config that one git hands to the gits it starts ("-c" and
// "--config-env", GIT_CONFIG_COUNT with its GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>). These are git's
// repository-local variables (`git rev-parse --local-env-vars`) and the other variables its manual lists for
// locating the repository.
bool locates_repository(std::string_view name);

// Removes the repository-locating variables: a program that is to work on the folder it was started in
// finds that folder's repository, with the person's own settings (identity, editor, ssh, global config)
// left as they are.
void drop_repository_variables(process::Environment& environment);

// Removes every variable of git's own (every name that begins with "GIT_": the repository's and the
// config's, the diff's external command and options, the pager, traces, pathspec magic, exec path): for
// gits whose output we read and whose answer must depend on the folder's repository alone.
void drop_git_variables(process::Environment& environment);

}  // namespace claude_git_env
