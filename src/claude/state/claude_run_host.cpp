#include "claude/state/claude_run_host.hpp"

#include <algorithm>
#include <atomic>

namespace claude_run_host {

locked::Locked<RunHosts> lock_hosts() {
    static auto* mutex = new std::mutex;  // never destroyed: turn threads and the link's strand use it to the end
    static auto* hosts = new RunHosts;
    return locked::Locked<RunHosts>(*mutex, *hosts);
}

bool is_hosted(std::string_view session_id) {
    auto hosts = lock_hosts();
    return std::any_of(hosts->hosts.begin(), hosts->hosts.end(),
                       [&](const RunHost& host) { return host.session_id == session_id; });
}

uint64_t next_host_id() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

RunHost remove_host_at(RunHosts& hosts, size_t at) {
    RunHost host = std::move(hosts.hosts.at(at));
    hosts.hosts.erase(hosts.hosts.begin() + static_cast<std::ptrdiff_t>(at));
    return host;
}

void release_host(uint64_t host_id, bool remove) {
    // Entries are found by their number, not their key: a host that is ending must never take away the
    // entry of the new host that a resume started for the same session meanwhile.
    RunHost removed;
    auto hosts = lock_hosts();
    auto& list = hosts->hosts;
    auto found = std::find_if(list.begin(), list.end(), [&](const RunHost& host) { return host.host_id == host_id; });
    if (found == list.end()) return;
    if (remove) removed = remove_host_at(*hosts, static_cast<size_t>(found - list.begin()));
    else found->turn_id.reset();
}

void rename_host(uint64_t host_id, const std::string& key) {
    auto hosts = lock_hosts();
    for (auto& host : hosts->hosts)
        if (host.host_id == host_id) host.session_id = key;
}

}  // namespace claude_run_host
