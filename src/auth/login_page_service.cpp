#include "auth/login_page_service.h"

#include "entity/setting.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "tabledata/point_count.h"

namespace core::auth {
namespace {

Error Unavailable(const char* what) { return KindError(ErrorKind::kUnavailable, std::string(what) + "未配置"); }

// The text `id` of a page block, when the block is an object that has one.
const std::string* PageId(const Json& block) {
  if (!block.is_object()) return nullptr;
  auto id = block.find("id");
  return id != block.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

}  // namespace

LoginPageService::LoginPageService(LoginPageDeps deps) : d_(std::move(deps)) {}

Result<entity::Dashboard> LoginPageService::Read(const Ctx& ctx, std::string_view project,
                                                 const std::string& id) const {
  if (!d_.dashboards) return Fail(Unavailable("画面存储"));
  return d_.dashboards->Get(ctx, project, id);
}

Result<Json> LoginPageService::Variant(const Ctx& ctx, std::string_view project, const Json& block) const {
  Json out = Json::object();
  if (!block.is_object()) {
    out["rectption_login_next_page_hangtime"] = nullptr;
    return out;
  }
  for (const char* key : {"rectption_logout_page", "rectption_login_page"}) {
    auto page = block.find(key);
    if (page == block.end()) continue;
    const std::string* id = PageId(*page);
    if (id == nullptr) continue;
    auto dashboard = Read(ctx, project, *id);
    if (!dashboard) return Fail(dashboard.error());
    out[key] = dashboard->ToRowJson();
  }
  auto hang = block.find("rectption_login_next_page_hangtime");
  out["rectption_login_next_page_hangtime"] = hang == block.end() ? Json(nullptr) : *hang;
  return out;
}

Result<Json> LoginPageService::LoginDashboard(const Ctx& ctx, std::string_view project) const {
  if (!d_.settings) return Fail(Unavailable("设置存储"));
  auto page = d_.settings->Query(ctx, project, sql::QueryOption{});
  if (!page) return Fail(page.error());
  if (page->rows.empty()) return Json::object();
  entity::SettingSchema s;
  if (auto st = s.FromEntity(page->rows.front()); !st) return Fail(st.error());

  Json out = Json::object();
  out["rectption_login_next_page_hangtime"] =
      s.rectption_login_next_page_hangtime ? Json(*s.rectption_login_next_page_hangtime) : Json(nullptr);
  auto api_form = [&](const std::string& id, const char* key) -> Status {
    auto dashboard = Read(ctx, project, id);
    if (!dashboard) return Fail(dashboard.error());
    entity::DashboardSchema form;
    if (auto st = form.FromEntity(*dashboard); !st) return st;
    out[key] = form.ToJson();
    return Ok();
  };
  if (const std::string* id = PageId(s.rectption_logout_page)) {
    if (auto st = api_form(*id, "rectption_logout_page"); !st) return Fail(st.error());
  }
  if (s.rectption_login_page && !s.rectption_login_page->id.empty()) {
    if (auto st = api_form(s.rectption_login_page->id, "rectption_login_page"); !st) return Fail(st.error());
  }
  if (!s.mobile_page.is_null()) {
    auto m = Variant(ctx, project, s.mobile_page);
    if (!m) return Fail(m.error());
    out["mobilePage"] = std::move(*m);
  }
  if (!s.custom_page.is_null()) {
    auto m = Variant(ctx, project, s.custom_page);
    if (!m) return Fail(m.error());
    out["customPage"] = std::move(*m);
  }
  return out;
}

Result<Json> LoginPageService::GetModelNodeTagSum(const Ctx& ctx, std::string_view project) const {
  if (!d_.points) return Fail(Unavailable("数据点统计"));
  auto info = d_.points->GetTagCountInfo(ctx, project);
  if (!info) return Fail(info.error());
  return Json{{"tableDevCounts", info->counts.model_dev_counts},
              {"tableComCounts", info->counts.model_com_counts},
              {"dataDevCounts", info->counts.node_dev_counts},
              {"dataComCounts", info->counts.node_com_counts}};
}

Result<Json> LoginPageService::GetI18NTemplate() {
  static const Json list = Json::parse(kLanguageList, nullptr, false);
  if (list.is_discarded()) return Fail(Errorf("内置语言列表无法解析"));
  return list;
}

}  // namespace core::auth
