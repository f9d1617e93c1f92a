/*
 * Reads the supplied clock afresh on each call, caching nothing.
 */
#include "system/time_bll.h"

#include "util/time_util.h"

namespace core::system {

int64_t TimeBll::GetTime() const { return util::Now(*clock_).UnixMilli(); }

}  // namespace core::system
