#pragma once
// A busy machine beside a test: processes that spin, as many for each core this process may run on as asked.
// They start with the object and are killed, and reaped, when it goes, however the test ends.

#include <sys/types.h>

#include <vector>

namespace test_support {

class BusyCores {
public:
    explicit BusyCores(unsigned per_core);
    ~BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    size_t count() const { return m_spinning.size(); }

private:
    std::vector<pid_t> m_spinning;
};

// The cores that this process may run on (its affinity, which taskset narrows), at least one.
unsigned usable_cores();

}  // namespace test_support
