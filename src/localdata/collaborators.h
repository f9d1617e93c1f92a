// The failure of an operation whose collaborator the wiring did not hand in.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::localdata {

inline Error Missing(std::string_view what) {
  return KindError(ErrorKind::kUnavailable, "本地数据访问未配置: " + std::string(what));
}

}  // namespace core::localdata
