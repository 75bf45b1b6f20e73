#pragma once
// A process's sockets as the kernel shows them: what a test looks at to tell which ports a program holds.

#include <sys/types.h>

#include <cstdint>

namespace test_support {

// How many UDP sockets (IPv4 and IPv6) of process `pid` are bound to the local port `port`: the socket
// inodes among its open files, matched against its network namespace's socket tables.
int udp_sockets_on_port(pid_t pid, uint16_t port);

}  // namespace test_support
