// What the login screen reads before anyone is logged in: the dashboards the project's settings name for the login
// and logout screens (desktop, mobile and custom variants), the number of configured data points, and the built-in
// list of languages translations can be chosen from.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "entity/dashboard.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}
namespace core::settings {
class SettingStore;
}
namespace core::tabledata {
class PointCountService;
}

namespace core::auth {

// The languages as JSON text: a list of {"code", "name"}.
extern const char* const kLanguageList;

// One dashboard row by id. A dashboard id that no row has gives an empty row and no error.
class LoginDashboardReader {
 public:
  virtual ~LoginDashboardReader() = default;
  virtual Result<entity::Dashboard> Get(const Ctx& ctx, std::string_view project, const std::string& id) const = 0;
};

struct LoginPageDeps {
  std::shared_ptr<const settings::SettingStore> settings;
  std::shared_ptr<const LoginDashboardReader> dashboards;   // null: a page that names a dashboard fails clearly
  std::shared_ptr<const tabledata::PointCountService> points;  // null: the data-point count fails clearly
};

class LoginPageService {
 public:
  explicit LoginPageService(LoginPageDeps deps);

  // {"rectption_login_next_page_hangtime", "rectption_logout_page", "rectption_login_page", "mobilePage",
  // "customPage"} as far as the settings name them; {} for a project without settings.
  Result<Json> LoginDashboard(const Ctx& ctx, std::string_view project) const;
  // {"tableDevCounts", "tableComCounts", "dataDevCounts", "dataComCounts"}.
  Result<Json> GetModelNodeTagSum(const Ctx& ctx, std::string_view project) const;
  // The built-in language list.
  static Result<Json> GetI18NTemplate();

 private:
  Result<entity::Dashboard> Read(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The mobile or custom variant: its pages in row form and its own hang time.
  Result<Json> Variant(const Ctx& ctx, std::string_view project, const Json& block) const;

  LoginPageDeps d_;
};

}  // namespace core::auth
