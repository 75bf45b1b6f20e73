/*
 * Serves a shell script from a route on a test HTTP server and counts the fetches. The route's
 * handler and the object share one mutex-guarded state, so a script set later is what the next
 * request gets, and the count can be read while requests are running.
 */
#include "support/vendor_site.hpp"

#include "support/fake_claude.hpp"

#include "claude/cli/claude_install_proc.hpp"

namespace test_support {

std::string fake_cli_install_script() {
    // `set -e` stops at the first failing command, so the closing message appears only when the
    // copy and the chmod worked.
    return "#!/bin/bash\n"
           "set -e\n"
           "echo 'Installing Claude Code native build...'\n"
           "mkdir -p \"$HOME/.local/bin\" \"$HOME/.fake-claude\"\n"
           "cp " +
           claude_install_proc::shell_quote(fake_claude_binary().string()) +
           " \"$HOME/.local/bin/claude\"\n"
           "chmod 0755 \"$HOME/.local/bin/claude\"\n"
           // A fresh CLI has not been signed in yet.
           ": > \"$HOME/.fake-claude/signed-out\"\n"
           "echo 'Claude Code installed'\n";
}

VendorSite::VendorSite(HttpServer& server) : m_server(server) {
    // The handler holds its own reference to the state, not `this`, so the route still works once
    // the VendorSite is gone.
    m_server.route("GET", "/install.sh", [state = m_state](const HttpRequest&) {
        std::lock_guard lock(state->mutex);
        ++state->fetches;
        HttpResponse response;
        response.content_type = "text/x-shellscript";
        response.body = state->script;
        return response;
    });
}

void VendorSite::set_script(std::string script) {
    std::lock_guard lock(m_state->mutex);
    m_state->script = std::move(script);
}

std::string VendorSite::url() const { return m_server.origin() + "/install.sh"; }

size_t VendorSite::fetches() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->fetches;
}

}  // namespace test_support
