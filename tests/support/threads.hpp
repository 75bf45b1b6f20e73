#pragma once
// The threads of this process by name, as the kernel shows them: what a test looks at to tell that a
// component's thread started, or that it ended.

#include <string>
#include <vector>

namespace test_support {

// The name of each thread of this process (at most 15 bytes, as pthread_setname_np set it).
std::vector<std::string> thread_names();

// Whether a thread of this process is called `name`.
bool thread_running(const std::string& name);

}  // namespace test_support
