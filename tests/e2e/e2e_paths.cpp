/*
 * Wraps each path macro from the build in a function-local static, built on first call, so
 * returned references outlive the call.
 */
#include "e2e/e2e_paths.hpp"

namespace e2e_paths {

const std::string& program() {
    static const std::string path = MURMURLY_E2E_PROGRAM;
    return path;
}

const std::filesystem::path& shots() {
    static const std::filesystem::path path = MURMURLY_E2E_SHOTS;
    return path;
}

const std::string& failing_lock() {
    static const std::string path = MURMURLY_E2E_FAILING_LOCK;
    return path;
}

}  // namespace e2e_paths
