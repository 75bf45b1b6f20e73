// The stand-in messenger backend as a program, for running the development build locally:
// standin_backend [port]. Without a port it listens on a free one, so it never meets another server; either
// way its first line on standard output is "stand-in backend on http://127.0.0.1:<port>/" once it listens,
// which is how tools/run learns its port. Runs until SIGINT or SIGTERM.
#include "support/messenger_backend.hpp"
#include "support/pairing_routes.hpp"

#include <signal.h>

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    long port = 0;
    if (argc > 1) {
        char* end = nullptr;
        port = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || port <= 0 || port > 65535) {
            std::fprintf(stderr, "usage: standin_backend [port]\n");
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the server's thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        test_support::MessengerBackend backend(static_cast<uint16_t>(port));
        // A page of the development build can pair against it.
        test_support::add_pairing_routes(backend.server(), std::make_shared<test_support::PairingScript>());
        std::printf("stand-in backend on %s/\n", backend.origin().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stop, &received);
    } catch (const boost::system::system_error& failure) {
        std::fprintf(stderr, "standin_backend: cannot listen on 127.0.0.1:%ld: %s\n", port,
                     failure.code().message().c_str());
        return 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "standin_backend: %s\n", failure.what());
        return 1;
    }
    return 0;
}
