#include "support/owner_permissions.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {
namespace {

// The overrides of the permission bits: reads and searches anywhere, and any access at all.
constexpr uint32_t override_bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Sets or clears the overrides in the calling thread's effective set; the permitted set keeps them, so
// they can be raised again. The raw calls change this thread alone, as wanted here.
bool set_overrides(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if (on) data[0].effective |= override_bits & data[0].permitted;
    else data[0].effective &= ~override_bits;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

OwnerPermissionsOnly::OwnerPermissionsOnly() {
    if (::geteuid() == 0) m_changed = set_overrides(false);
}

OwnerPermissionsOnly::~OwnerPermissionsOnly() {
    if (m_changed) set_overrides(true);
}

}  // namespace test_support
