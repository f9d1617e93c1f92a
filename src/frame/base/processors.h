// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace core {

// The processors of this process's CPU set (a cgroup or `taskset` narrows them), not every processor of the
// machine; at least 1. Servers size their threads by it, so that one confined to four cores of sixteen does not run
// sixteen threads that take turns on four.
size_t UsableProcessors();

}  // namespace core
