// The platform's dependency list: which of the platform's services are deployed beside this one, as the operations
// service last listed them. The settings store keeps it and polls it; every other component reads it through this
// interface, so that it can be handed a fixed list in tests.
#pragma once

#include <memory>
#include <string_view>

#include "frame/base/error.h"
#include "util/checks.h"

namespace core::settings {

class DependencySource {
 public:
  virtual ~DependencySource() = default;

  // The current list, or null before the first successful poll. A list once handed out is never changed: a poll
  // swaps in a new one, so a reader may keep using what it got without a lock.
  virtual std::shared_ptr<const Json> DependencyList() const = 0;
};

// Whether the current list names the service ("flow", "warning", ...) as deployed; false without a list.
inline bool ServiceDeployed(const DependencySource& source, std::string_view service) {
  auto list = source.DependencyList();
  return list && util::CheckExistService(*list, service);
}

}  // namespace core::settings
