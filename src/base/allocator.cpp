#include "base/allocator.hpp"

#include <malloc.h>

namespace allocator {
namespace {

// glibc gives a thread that finds the pools busy a pool of its own, up to eight a core, and keeps each one
// with most of what was ever freed in it for the life of the process. The program runs some forty
// threads of the toolkit and the web engine, and the agent's threads come and go with every turn and
// session host, so their memory spreads over dozens of pools that each keep their own free space and the
// resident size climbs all day. Its threads mostly wait on sockets, children and the main loop, so two
// pools (the main thread's and one shared) cost no measurable waiting.
constexpr int pools = 2;

}  // namespace

void bound_pools() { ::mallopt(M_ARENA_MAX, pools); }

void give_back() { ::malloc_trim(0); }

}  // namespace allocator
