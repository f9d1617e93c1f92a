// The setting store the tests of other modules run on: the project's settings in their database, and an operations
// service that is nowhere, so that there is no dependency list and nothing waits for one.
#pragma once

#include <chrono>
#include <memory>

#include "settings/setting_store.h"

namespace core::settings::testing {

inline Result<std::shared_ptr<SettingStore>> OfflineSettings(std::shared_ptr<sql::Client> db) {
  OperationOptions o;
  o.address = "http://127.0.0.1:1";  // nothing listens
  o.timeout = std::chrono::seconds(1);
  return SettingStore::New(nullptr, std::move(db), nullptr, o);
}

}  // namespace core::settings::testing
