#pragma once
// The C library's allocator as the program keeps it: few pools, and the free memory of the pools given
// back when a thread that ran a turn or a session host ends. Any thread.

namespace allocator {

// Caps the allocator's pools; once, at the program's start, before it starts a thread.
void bound_pools();

// Gives the whole free pages of every pool back to the system.
void give_back();

}  // namespace allocator
