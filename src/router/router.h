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
  // `file_root` (`FileServer.FileServer`): the folder the static file route serves; empty serves nothing.
  explicit Router(const Handlers& h, std::string file_root = "");

  // "/core".
  std::string Prefixes() const override;
  // Registers the whole table (RegisterAPI); always succeeds. Registration faults surface through the engine.
  Status Register(http::Engine& engine) override;
  void RegisterAPI(http::Engine& engine);

 private:
  std::string file_root_;
};

}  // namespace core::router
