#include "claude/runs/claude_workdir.hpp"

#include "platform/paths.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "claude/runs/claude_run_child.hpp"

namespace fs = std::filesystem;

namespace claude_workdir {

fs::path claude_dir(const fs::path& home) { return platform::paths::data_root(home) / "Murmurly" / "Claude"; }

std::optional<std::string> make_private_dir(const fs::path& path) {
    if (path.empty()) return std::string("no folder");
    // Parents first, each new one created 0700 so that nothing of the thread is ever readable by others.
    fs::path built;
    for (const auto& part : path) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return std::string(std::strerror(ENOTDIR));
    if (::chmod(path.c_str(), 0700) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

std::expected<fs::path, std::string> thread_dir(const fs::path& claude_dir, uint64_t org_id, uint64_t root_id) {
    fs::path dir = claude_dir / std::to_string(org_id) / std::to_string(root_id);
    if (auto error = make_private_dir(dir)) return std::unexpected(fmt::format("the thread's folder: {}", *error));
    return dir;
}

std::string mcp_config_text(std::string_view url) {
    return R"({"mcpServers":{"murmurly":{"headers":{"Authorization":"Bearer ${MURMURLY_MCP_TOKEN}"},"type":"http","url":)" +
           nlohmann::json(std::string(url)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}}}";
}

std::expected<fs::path, std::string> write_mcp_config(const fs::path& claude_dir, uint64_t turn_id,
                                                      std::string_view url) {
    auto fail = [](const std::string& error) { return std::unexpected(fmt::format("the MCP config: {}", error)); };
    if (auto error = make_private_dir(claude_dir / "run")) return fail(*error);
    fs::path run = claude_run_child::run_folder_path(claude_dir, turn_id);
    if (auto error = make_private_dir(run)) return fail(*error);
    fs::path file = run / "mcp.json";
    ::unlink(file.c_str());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    std::string text = mcp_config_text(url);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            return fail(std::strerror(error));
        }
        written += static_cast<size_t>(n);
    }
    // The umask may have narrowed the mode further; the file must be exactly owner read-write.
    bool moded = ::fchmod(fd, 0600) == 0;
    int mode_error = errno;
    if (::close(fd) != 0) return fail(std::strerror(errno));
    if (!moded) return fail(std::strerror(mode_error));
    return file;
}

}  // namespace claude_workdir
