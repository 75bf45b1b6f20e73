#include "claude/state/claude_run_host.hpp"

#include <algorithm>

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

}  // namespace claude_run_host
