// Commands a test runs to their end (the service script, a broker's control tool), with none of the test's
// descriptors.
#pragma once

#include <string>
#include <vector>

namespace core::testing {

// Runs a command to its end, its output to /dev/null, and returns its exit status (128 when it did not exit). The
// command gets no descriptor of this process beyond the standard three: a server it starts (a shared service that a
// test restarts) would otherwise keep what the test inherited for good, such as the descriptor of the lock that
// `flock ... ctest` holds for the test run, and hold that lock after the run.
int RunCommand(const std::vector<std::string>& argv);

// In a child between fork and exec: closes every descriptor above the standard three.
void CloseInheritedDescriptors();

}  // namespace core::testing
