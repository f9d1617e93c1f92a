// Discovery over the etcd service registry: the instances of one service under "<namespace>/<name>/", kept current
// by a watch on that prefix.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/base/error.h"

namespace core::etcd {
class Client;
class Handle;
}  // namespace core::etcd

namespace core::platform {

inline constexpr const char* kRegistryNamespace = "/microservices";

// One registered instance: the record {"id","name","version","metadata","endpoints"}.
struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // "http://host:port", "grpc://host:port"

  // The address ("host:port") of the first endpoint with the scheme; empty when there is none.
  std::string Endpoint(const std::string& scheme) const;
};

// The record decoded; fails for text that is not such a record.
Result<ServiceInstance> ParseInstance(const std::string& value);

// The followed instances of one service. The watch runs on a thread of the etcd client; readers take snapshots.
class ServiceWatch {
 public:
  ~ServiceWatch();
  // The instances now registered, in key order.
  std::vector<ServiceInstance> Instances() const;
  // Called after each change, on the watch's thread.
  void OnChange(std::function<void()> fn);
  // Ends the watch; no change is reported afterwards.
  void Stop();

 private:
  friend class Registry;
  ServiceWatch(std::shared_ptr<etcd::Client> client, std::string prefix, std::string name);
  Status Start();
  Status Reload();
  void Apply(const std::string& key, const std::string* value);
  void Changed();

  std::shared_ptr<etcd::Client> client_;
  std::string prefix_;
  std::string name_;
  mutable std::mutex mu_;
  std::map<std::string, ServiceInstance> by_key_;
  std::function<void()> on_change_;
  std::unique_ptr<etcd::Handle> handle_;
  bool stopped_ = false;
};

// The failure of a call for which no instance of the service passed the node filter.
Error NoInstanceError(const std::string& service_name);

// The registry of the platform's services, for discovery only.
class Registry {
 public:
  explicit Registry(std::shared_ptr<etcd::Client> client, std::string ns = kRegistryNamespace);
  // Reads the service's instances and starts following them. Fails when etcd cannot be read or watched; an empty
  // service is no failure.
  Result<std::shared_ptr<ServiceWatch>> Watch(const std::string& name) const;
  const std::string& Namespace() const { return ns_; }

 private:
  std::shared_ptr<etcd::Client> client_;
  std::string ns_;
};

}  // namespace core::platform
