#include "claude/zephyn/zephyn_files.hpp"
