// Service registration in etcd: one record per instance under "/microservices/<name>/<id>", kept alive by a lease.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/config/config.h"

namespace core::etcd {
class Client;
}

namespace core::app {

struct Instance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // "http://host:port", "grpc://host:port"
};

// The record as stored: {"endpoints","id","metadata","name","version"}.
std::string InstanceJson(const Instance& in);
std::string NewUuid();

// The etcd registry: a fresh lease per registration, renewed for the life of the process; a lost lease (etcd
// restarted, connection lost) writes the record again under a new lease, without limit on the attempts.
class Registry {
 public:
  Registry(std::shared_ptr<etcd::Client> client, std::string ns = "/microservices", int64_t ttl_seconds = 15);
  ~Registry();
  Status Register(const Ctx& ctx, const Instance& in);
  // Removes the instance's record and releases its lease.
  Status Deregister(const Ctx& ctx, const Instance& in);
  std::string Key(const Instance& in) const { return ns_ + "/" + in.name + "/" + in.id; }

 private:
  struct Registration;
  void Keep(const std::shared_ptr<Registration>& reg);
  void Retry(const std::shared_ptr<Registration>& reg);

  std::shared_ptr<etcd::Client> client_;
  std::string ns_;
  int64_t ttl_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Registration>> regs_;  // by key
};

// Registers the process's own instance, then one more instance per configured endpoint with a host.
class Registrar {
 public:
  Registrar(Registry& registry, std::vector<config::EndpointConf> endpoints)
      : registry_(registry), endpoints_(std::move(endpoints)) {}
  Status Register(const Ctx& ctx, const Instance& in);
  // Removes only the process's own record; the extra records expire with their leases.
  Status Deregister(const Ctx& ctx, const Instance& in);

 private:
  Registry& registry_;
  std::vector<config::EndpointConf> endpoints_;
};

// The address other hosts can reach this machine at: the host itself unless it listens on every interface, then the
// first non-loopback IPv4 address of the machine (127.0.0.1 when there is none).
std::string ReachableHost(const std::string& listen_host);

}  // namespace core::app
