#pragma once
// Tests of folders that their owner may not list or change (mode 0000, 0111) run as root too: root passes
// over the read, write and search bits, and such a test would then show nothing.

namespace test_support {

// While it lives, the calling thread's file accesses are checked against the permission bits as any
// user's are: root's overrides of them are set aside for this thread and given back at the end. A thread
// that is not root has none to set aside.
class OwnerPermissionsOnly {
public:
    OwnerPermissionsOnly();
    ~OwnerPermissionsOnly();
    OwnerPermissionsOnly(const OwnerPermissionsOnly&) = delete;
    OwnerPermissionsOnly& operator=(const OwnerPermissionsOnly&) = delete;

private:
    bool m_changed = false;
};

}  // namespace test_support
