// Random (version 4) UUIDs in their 36-character text form, for ids that need no order.
#pragma once

#include <string>

namespace core::util {

// A fresh random UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case). Safe to call from any thread.
std::string NewUUID();

}  // namespace core::util
