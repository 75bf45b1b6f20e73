#include "support/threads.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace test_support {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code error;
    // A thread that ends while the folder is read is left out, or shows an empty name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

bool thread_running(const std::string& name) { return std::ranges::count(thread_names(), name) > 0; }

}  // namespace test_support
