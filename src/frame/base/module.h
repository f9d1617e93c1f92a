// The shape of a subsystem's module as the composition root sees it: what it serves over HTTP (its route rows, each
// with its token rule), over gRPC (its providers) and in the background (its jobs). A subsystem that serves others
// beyond these (the backup's module files) derives from that subsystem's own interface too. A module owns its stores,
// services, handlers and providers and is built from references to the clients it needs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::http {
class RouteTable;
}
namespace core::grpcserver {
class ProviderRegistry;
}

namespace core {

// Background work of a module: started in module order once the servers accept requests.
struct Job {
  std::string name;
  // Starts the work; the clean-up it returns (may be empty) runs at shutdown, newest first.
  std::function<Result<std::function<void()>>(const Ctx&)> start;
  // A failing required job stops the start; any other failure is logged and the start goes on.
  bool required = false;
};
using JobList = std::vector<Job>;

class Module {
 public:
  virtual ~Module() = default;
  // The subsystem's folder name ("system").
  virtual std::string_view Name() const = 0;
  // Adds the module's route rows.
  virtual void Routes(http::RouteTable& routes) {}
  // Adds the module's gRPC providers; a provider that cannot be added fails the start.
  virtual Status Providers(grpcserver::ProviderRegistry& providers) { return Ok(); }
  // Adds the module's background jobs.
  virtual void Jobs(JobList& jobs) {}
};

}  // namespace core
