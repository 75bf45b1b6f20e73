#pragma once
// The Claude Code CLI vendor's site for tests, on loopback: "/install.sh" serves an install script. The
// default script does what the vendor's does here: it puts the fake CLI at $HOME/.local/bin/claude, not
// yet signed in.

#include "support/http_server.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace test_support {

// The default install script.
std::string fake_cli_install_script();

// Serves "GET /install.sh" with the script on the server (which may also serve other routes).
class VendorSite {
public:
    explicit VendorSite(HttpServer& server);

    // The script from now on.
    void set_script(std::string script);
    // The address of the script.
    std::string url() const;
    // How often the script was fetched.
    size_t fetches() const;

private:
    HttpServer& m_server;
    struct State {
        std::mutex mutex;
        std::string script = fake_cli_install_script();
        size_t fetches = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace test_support
