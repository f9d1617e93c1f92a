// The HTTP route table of the system: every route under "/core" bound to one operation of one handler object, and
// the static file route.
#pragma once

#include <string>

#include "frame/base/error.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "router/handlers.h"

namespace core::router {

// The handler objects, one per resource, are the fields of Handlers (SettingAPI, DeptAPI, ...), owned by the wiring.
class Router final : public http::IRouter, public Handlers {
 public:
  explicit Router(const Handlers& h);

  // "/core".
  std::string Prefixes() const override;
  // Registers the whole table (RegisterAPI); always succeeds. Registration faults surface through the engine.
  Status Register(http::Engine& engine) override;
  // The configuration import is refused from its declared length, before its body is read.
  std::vector<std::pair<std::string, size_t>> BodyLimits() const override;
  void RegisterAPI(http::Engine& engine);
};

}  // namespace core::router
