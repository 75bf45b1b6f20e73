#pragma once
// Facts about this machine, told truthfully to the page, the log and the agent service. Any thread.

#include <string>
#include <string_view>

namespace platform::system {

// The operating system's short name as programs name it ("linux").
std::string os_name();

// The processor architecture ("x86_64", "aarch64").
std::string arch();

// What /etc/os-release says of the system.
struct OsRelease {
    std::string id;           // "debian"; "linux" when the file does not say
    std::string version_id;   // "12"; empty when the file does not say
    std::string pretty_name;  // "Debian GNU/Linux 12 (bookworm)"; empty when the file does not say
    std::string name;         // "Debian GNU/Linux"; empty when the file does not say
};
OsRelease os_release();
OsRelease parse_os_release(std::string_view text);

// The system's label as people read it: os-release's PRETTY_NAME, else its NAME and VERSION_ID, else
// "Linux".
std::string system_label();
std::string system_label_of(const OsRelease& release);

// The computer's name as people see it on the network (the host name).
std::string computer_name();

}  // namespace platform::system
