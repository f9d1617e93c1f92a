// Every test of this program reads local times in one zone, whatever the host is set to.
#include "util/time_util.h"

namespace {
const int kPinnedZone = [] {
  core::util::SetLocalZone("Asia/Shanghai");
  return 0;
}();
}  // namespace
