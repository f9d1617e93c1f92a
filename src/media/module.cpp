#include "media/module.h"

#include "frame/http/route_table.h"
#include "media/file_server.h"

namespace core::media {

Module::Module(std::string file_root) : file_root_(std::move(file_root)) {}

void Module::Routes(http::RouteTable& routes) {
  // The only routes that answer HEAD. Left out of the API document (no summary); a token, when sent, must be valid.
  http::Handler files = FileServerHandler(file_root_);
  routes.Add({
      {"GET", "/core/fileServer/*filepath", files, "FileServer", "", http::TokenRule::kOptional},
      {"HEAD", "/core/fileServer/*filepath", files, "FileServer", "", http::TokenRule::kOptional},
  });
}

}  // namespace core::media
