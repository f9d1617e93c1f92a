// The packed script libraries that every flow script instance runs before the script itself, embedded in the binary
// by the build (src/flow/js/pack.js writes their table).
#pragma once

#include <string_view>
#include <vector>

namespace core::flow {

struct PackageFile {
  std::string_view path;  // "packages/<name>.js": the name the program is compiled under
  std::string_view text;
};

// In the order in which an instance runs them.
const std::vector<PackageFile>& PackageFiles();

}  // namespace core::flow
