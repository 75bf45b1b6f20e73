#pragma once
// The environment the person started the program with, beside what the program sets for itself alone. Some
// libraries the program loads take a setting only from the process's environment (the graphics driver's shader
// cache, for one), so the program sets it there; the programs it starts must still get the person's value, or
// they would take the program's for the person's own. Any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::environment {

// Sets the variable in this process's environment, for the libraries in it, and notes the person's value (the
// one before the first change; none when it was unset) for the programs it starts. Never removes a variable:
// other threads may read the environment meanwhile. The first change of a name, which may add it, is made while
// the process still has a single thread.
void set_for_this_process_only(const std::string& name, const std::string& value);

// Each variable set for this process alone, with the person's value of it (none: the person had not set it).
std::vector<std::pair<std::string, std::optional<std::string>>> persons_values();

}  // namespace platform::environment
