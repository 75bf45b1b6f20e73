#pragma once
// How long a test waits for something that is bound to come: an upper bound that only a hang reaches. A
// loaded machine under the sanitizers is many times slower than an idle one, so a test never gives up
// after a few seconds on what would have come given time.

#include <chrono>
#include <functional>

namespace test_support {

inline constexpr std::chrono::minutes wait_limit{1};

// How long a test waits for what a page of the real program does: the first start of WebKit's helper
// processes on a loaded machine takes seconds.
inline constexpr std::chrono::seconds page_wait{90};

// Looks at `done` again and again, a few milliseconds apart, until it holds or `limit` has passed: for what
// comes without a word to wait on. Whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = wait_limit);

}  // namespace test_support
