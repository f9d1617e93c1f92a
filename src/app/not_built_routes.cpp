#include "app/routes.h"

namespace core::app {
namespace {

using http::TokenRule::kNone;
using http::TokenRule::kOptional;
using http::TokenRule::kRequired;

// The routes whose resources are not built yet, in registration order: method, path, operation, summary and token
// rule. Each answers 501 naming its operation. A resource that lands takes its rows out of this table and adds them
// to its module (the table refuses a route that is in both).
//
// Token rules: kNone where the token step's skip lists cover the path; kOptional where the handler lets a caller
// without a token through (it reads no token, or decides after reading its input); kRequired for the rest.
constexpr NotBuiltRow kNotBuilt[] = {
    {"GET", "/core/component", "ComponentAPI.Query", "list components", kRequired},
    {"GET", "/core/component/:id", "ComponentAPI.Get", "read a component", kRequired},
    {"POST", "/core/component", "ComponentAPI.Create", "create a component", kRequired},
    {"PATCH", "/core/component/:id", "ComponentAPI.Update", "update a component", kRequired},
    {"PUT", "/core/component/:id", "ComponentAPI.Replace", "replace a component", kRequired},
    {"DELETE", "/core/component/:id", "ComponentAPI.Delete", "delete a component", kRequired},
    {"POST", "/core/component/export", "ComponentAPI.Export", "export components as an archive", kRequired},
    {"POST", "/core/component/save", "ComponentAPI.SaveByData", "pack a component from the body", kRequired},
    {"POST", "/core/component/offlineImport", "ComponentAPI.OfflineImport", "import components from an upload",
     kRequired},
    {"POST", "/core/component/onlineImport", "ComponentAPI.OnlineImport", "import components from an address",
     kRequired},
    {"POST", "/core/backup/upload", "BackupAPI.Upload", "upload a backup archive", kRequired},
    {"GET", "/core/backup/download/:id", "BackupAPI.Download", "download a backup as an archive", kRequired},
};

}  // namespace

std::span<const NotBuiltRow> NotBuiltRoutes() { return kNotBuilt; }

}  // namespace core::app
