// The platform client's configuration: the `App.API` section of the service configuration, completed from the
// config centre (an etcd key prefix) and the environment before anything is built.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"
#include "frame/config/config.h"

namespace core::etcd {
class Client;
}

namespace core::platform {

// The client configuration record; its keys are those of the `App.API` section.
using Config = config::APIConf;
using ServiceConfig = config::APIServiceConf;

inline constexpr std::string_view kDefaultEtcdConfig = "/kelpra/config/pro.json";
inline constexpr uint64_t kDefaultTimeoutSeconds = 120;

// The settings store that the configuration loads merge into: keys in lower case, sections as JSON objects.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Merges a document: its keys are lowered, a value replaces the store's under the same key, maps merge key by
  // key, and a map in the store is never replaced by a value that is not a map.
  virtual Status Merge(const Json& doc) = 0;
  // The value under a dotted key ("App.API", matched in lower case); null when absent.
  virtual Json Section(std::string_view dotted) const = 0;
};

// A store over one JSON document.
class JsonSettingsStore : public SettingsStore {
 public:
  explicit JsonSettingsStore(Json doc = Json::object());
  Status Merge(const Json& doc) override;
  Json Section(std::string_view dotted) const override;
  Json Document() const;

 private:
  mutable std::mutex mu_;
  Json doc_;
};

// The process's store, seeded on first use from the loaded service configuration (the frame keeps its own copy
// of the merged sources private; this one holds the same keys and values).
SettingsStore& ProcessSettingsStore();

// The configuration record as a document with lower-case keys, the form the store holds it in; fields without a
// value (empty, zero, false) are left out, as no source set them.
Json StoreDocument(const config::Config& record);

// Works out the effective configuration: the config-centre document under `cfg.etcdConfig` (every key with that
// prefix, decoded by its extension) overlaid by the environment, placeholders ${name} and ${name:default}
// resolved, merged into the store; then the store's "App.API" section fills what `cfg` left empty (and always sets
// `projectId` and `etcdConfig` when it has them). A `timeout` of 0 becomes 120 seconds.
// `environ_entries` are "NAME=value" texts; nullptr reads the process environment.
Result<Config> EffectiveConfig(etcd::Client& cli, Config cfg, SettingsStore& store,
                               const std::vector<std::string>* environ_entries = nullptr);

// The configuration as one log text with field names, `sk` masked:
// {EtcdConfig:... Metadata:map[k:v] Services:map[driver:{Metadata:map[]}] Type:... ProjectId:... AK:... SK:******
// Timeout:120}
std::string ConfigText(const Config& cfg);

// The selection metadata of one service: `services[name].metadata` when set and not empty, else `metadata`.
const std::map<std::string, std::string>& SelectionMetadata(const Config& cfg, const std::string& service_name);
// The time limit of each call of a connection: `timeout` seconds, 60 when 0.
std::chrono::seconds CallTimeout(const Config& cfg);

}  // namespace core::platform
