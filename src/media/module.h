// The media subsystem: for now the static file route (GET and HEAD /core/fileServer/*filepath); the media library,
// SVG and upload resources join here as they are built.
#pragma once

#include <string>

#include "frame/base/module.h"

namespace core::media {

class Module final : public core::Module {
 public:
  // `file_root`: the directory the static file route serves (FileServer.FileServer); empty serves nothing.
  explicit Module(std::string file_root);

  std::string_view Name() const override { return "media"; }
  void Routes(http::RouteTable& routes) override;

 private:
  std::string file_root_;
};

}  // namespace core::media
