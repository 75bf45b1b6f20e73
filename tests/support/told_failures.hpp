#pragma once
// What the platform's failure reports tell while a test listens: the lines, in the order told. Any thread.

#include <string>
#include <vector>

namespace test_support::told_failures {

// From now on every report is kept here; what was kept before is forgotten.
void listen();
// Reports go back where they went before a test listened; what was kept stays readable.
void stop();
std::vector<std::string> lines();

}  // namespace test_support::told_failures
