#include "claude/zephyn/zephyn_tools.hpp"
