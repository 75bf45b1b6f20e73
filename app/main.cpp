#include "lib/run.hpp"

#include <cstdlib>

int main() {
    // A freshly installed update is started once only to prove that it starts: leave at once, touch nothing.
    if (std::getenv("MURMURLY_UPDATE_PROBE") != nullptr) return 0;
    return lib::run();
}
