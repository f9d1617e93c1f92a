// The modules of the process, one per subsystem folder, built in dependency order from the one list in modules.cpp.
// Only this folder sees every module.
#pragma once

#include <memory>
#include <vector>

#include "backup/source_list.h"
#include "frame/base/module.h"

namespace core::platform {
class Client;
}

namespace core::app {

struct Injector;

class ModuleList {
 public:
  // Appends a module; later modules may hold references to the returned one.
  template <class M>
  M& Add(std::unique_ptr<M> module) {
    M& ref = *module;
    modules_.push_back(std::move(module));
    return ref;
  }
  // In the order built.
  const std::vector<std::unique_ptr<core::Module>>& All() const { return modules_; }

 private:
  std::vector<std::unique_ptr<core::Module>> modules_;
};

// The backup's module sources: those each module of `list` that is a backup::SourceModule adds of its own items
// (in module order; a file that an earlier module has added stays his), then those of the platform's modules over
// `api` (none without it).
backup::ModuleSources CollectBackupSources(const ModuleList& list, backup::SourceContext context,
                                           const std::shared_ptr<platform::Client>& api);

// Builds every module from the clients of the injector; a module that cannot be built fails the wiring.
Result<std::unique_ptr<ModuleList>> BuildModules(const Injector& inj);

}  // namespace core::app
