/*
 * Counts a process's UDP sockets on one local port from two places in /proc: the process's open
 * files give the inodes of its sockets, and the udp and udp6 tables give the port and inode of
 * each row. A row counts when both match. When the process's entries cannot be opened the answer
 * is 0, the same as for a process without such a socket.
 */
#include "support/sockets.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace test_support {

namespace {

// The inodes of the sockets among the process's open files ("socket:[inode]").
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
        // Cuts off eight characters in front and one behind: "socket:[4242]" is 13 long, so
        // substr(8, 4) leaves "4242".
        inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace

int udp_sockets_on_port(pid_t pid, uint16_t port) {
    const std::set<std::string> inodes = socket_inodes(pid);
    int count = 0;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port stands in hexadecimal after the last colon: "0100007F:1F90" is port 8080.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode)) ++count;
        }
    }
    return count;
}

}  // namespace test_support
