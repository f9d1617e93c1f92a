// Every test of this program reads local times in one zone, whatever the host is set to.
#include <cstdlib>
#include <ctime>

namespace {
const int kPinnedZone = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return 0;
}();
}  // namespace
