#pragma once
// The ring of recent message ids that pushes and page notifications share, so a message shown once by
// either is not shown again. Any thread: the ring keeps its own lock.

#include <cstddef>
#include <string>
#include <string_view>

namespace push {

// How many message ids the ring keeps; remembering one more drops the oldest.
inline constexpr size_t recent_messages = 200;

// True when `message_id` is in the ring.
bool seen_message(std::string_view message_id);

// Puts `message_id` into the ring (once). Called only after its notification was shown, so a refused or
// failed show does not silence a later push of the same message.
void remember_message(std::string message_id);

// Empties the ring (tests).
void forget_messages();

}  // namespace push
