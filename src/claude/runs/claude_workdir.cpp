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

namespace {

// The CLI folder's own names below the data root.
const fs::path own_names = fs::path("Murmurly") / "Claude";

std::expected<files::Fd, std::string> open_below(const fs::path& claude_dir, const fs::path& below,
                                                 std::optional<mode_t> make) {
    if (below.is_absolute()) return std::unexpected(fmt::format("«{}» is not below the CLI folder", below.string()));
    fs::path data_root = claude_dir;
    for (auto name = own_names.end(); name != own_names.begin();) {
        if (data_root.filename() != *--name)
            return std::unexpected(fmt::format("«{}» is not the CLI folder", claude_dir.string()));
        data_root = data_root.parent_path();
    }
    if (make) {
        // The person's folders above, made as XDG asks of a missing data root: private to its owner.
        fs::path built;
        for (const auto& part : data_root) {
            built /= part;
            if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(std::string(std::strerror(errno)));
        }
    }
    // The data root is the person's, links and all: "." as its last name lets a link there lead on.
    auto root = files::open_folder(data_root.empty() ? fs::path(".") : data_root / ".");
    if (!root) return std::unexpected(root.error());
    return files::open_folders_at(root->get(), own_names / below, make);
}

}  // namespace

fs::path claude_dir(const fs::path& home) { return platform::paths::data_root(home) / own_names; }

std::expected<files::Fd, std::string> open_dir(const fs::path& claude_dir, const fs::path& below) {
    return open_below(claude_dir, below, std::nullopt);
}

std::expected<files::Fd, std::string> make_private_dir(const fs::path& claude_dir, const fs::path& below) {
    // Each new folder is made 0700 so that nothing of the thread is ever readable by others.
    auto folder = open_below(claude_dir, below, 0700);
    if (folder && ::fchmod(folder->get(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return folder;
}

std::expected<Opened, std::string> thread_dir(const fs::path& claude_dir, uint64_t org_id, uint64_t root_id) {
    fs::path below = fs::path(std::to_string(org_id)) / std::to_string(root_id);
    auto made = make_private_dir(claude_dir, below);
    if (!made) return std::unexpected(fmt::format("the thread's folder: {}", made.error()));
    return Opened{claude_dir / below, std::move(*made)};
}

std::string mcp_config_text(std::string_view url) {
    return R"({"mcpServers":{"murmurly":{"headers":{"Authorization":"Bearer ${MURMURLY_MCP_TOKEN}"},"type":"http","url":)" +
           nlohmann::json(std::string(url)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}}}";
}

std::expected<Opened, std::string> write_mcp_config(const fs::path& claude_dir, uint64_t turn_id,
                                                    std::string_view url) {
    auto fail = [](const std::string& error) { return std::unexpected(fmt::format("the MCP config: {}", error)); };
    if (auto made = make_private_dir(claude_dir, "run"); !made) return fail(made.error());
    const fs::path run_below = claude_run_child::run_folder_path({}, turn_id);
    auto run = make_private_dir(claude_dir, run_below);
    if (!run) return fail(run.error());
    ::unlinkat(run->get(), "mcp.json", 0);
    int fd = ::openat(run->get(), "mcp.json", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    // The same file opened again for reading through its descriptor, never by a name: what the CLI reads.
    files::Fd reading(moded ? ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC) : -1);
    int reading_error = errno;
    if (::close(fd) != 0) return fail(std::strerror(errno));
    if (!moded) return fail(std::strerror(mode_error));
    if (!reading) return fail(std::strerror(reading_error));
    return Opened{claude_dir / run_below / "mcp.json", std::move(reading)};
}

}  // namespace claude_workdir
