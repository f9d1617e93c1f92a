// The deletion of a dashboard with every reference to it, from the endpoints and from the table clean-up.
#include "cache/caches.h"
#include "cache/role.h"
#include "cache/user.h"
#include "dashboard/dashboard_service.h"
#include "frame/log/log.h"
#include "sql/client.h"

namespace core::dashboard {
namespace {

constexpr const char* kDashboardDeleteService = "service";

// The cached role and user entries still hold the setting the deletion reset. Dropping them is best effort: a
// failure leaves an entry that expires on its own.
void Forget(const Ctx& ctx, cache::Caches* caches, redis::Client* redis, std::string_view project,
            const DashboardStore::Unlinked& unlinked) {
  if (caches == nullptr || redis == nullptr) return;
  const std::string proj(project);
  for (const auto& id : unlinked.roles) {
    if (auto st = cache::role::TriggerDelete(ctx, *caches, *redis, proj, id); !st) {
      log::WithContext(ctx).Warn("删除角色 {} 的缓存失败,{}", id, st.error().Text());
    }
  }
  for (const auto& id : unlinked.users) {
    if (auto st = cache::user::TriggerDelete(ctx, *caches, *redis, proj, id); !st) {
      log::WithContext(ctx).Warn("删除用户 {} 的缓存失败,{}", id, st.error().Text());
    }
  }
}

class Eraser final : public schema::TableDashboardEraser {
 public:
  Eraser(std::shared_ptr<const DashboardStore> store, std::shared_ptr<cache::Caches> caches,
         std::shared_ptr<redis::Client> redis)
      : store_(std::move(store)), caches_(std::move(caches)), redis_(std::move(redis)) {}

  Status DeleteDashboard(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string&,
                         const std::string& dashboard_id) const override {
    // The clean-up's own statements already hold the links of the table: the steps run on its handle, and a
    // dashboard that is gone already has only its references removed.
    auto unlinked = store_->DeleteTx(ctx, tx, project, dashboard_id);
    if (!unlinked) return Fail(unlinked.error());
    Forget(ctx, caches_.get(), redis_.get(), project, *unlinked);
    return Ok();
  }

  [[nodiscard]] Status PrepareTables(const Ctx& ctx, std::string_view project) const override {
    return store_->PrepareDelete(ctx, project);
  }

 private:
  std::shared_ptr<const DashboardStore> store_;
  std::shared_ptr<cache::Caches> caches_;
  std::shared_ptr<redis::Client> redis_;
};

}  // namespace

std::shared_ptr<const schema::TableDashboardEraser> TableDashboardEraserOf(std::shared_ptr<const DashboardStore> store,
                                                                           std::shared_ptr<cache::Caches> caches,
                                                                           std::shared_ptr<redis::Client> redis) {
  if (!store) return nullptr;
  return std::make_shared<Eraser>(std::move(store), std::move(caches), std::move(redis));
}

void DashboardService::ForgetUnlinked(const Ctx& ctx, std::string_view project,
                                      const DashboardStore::Unlinked& unlinked) const {
  Forget(ctx, d_.caches.get(), d_.redis.get(), project, unlinked);
}

Status DashboardService::Delete(const Ctx& ctx, std::string_view project, const Caller& caller,
                                const std::string& id) const {
  auto stored = d_.store->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  const bool root = !d_.root_user.empty() && caller.user_id == d_.root_user;
  if (caller.request_type != kDashboardDeleteService && !root) {
    auto may = MayAct(ctx, project, caller.user_id, id, Right::kDelete);
    if (!may) return Fail(may.error());
    if (!*may) return Fail(Errorf("用户没有删除该画面的权限"));
  }
  auto unlinked = d_.store->DeleteWrap(ctx, project, id);
  if (!unlinked) return Fail(unlinked.error());
  ForgetUnlinked(ctx, project, *unlinked);
  entity::DashboardSchema form;
  if (auto st = form.FromEntity(*stored); !st) return st;
  if (caller.request_type == kDashboardDeleteService) return Ok();
  // The row as it was read names the binding: the record, the table or neither.
  const Json content = form.ToJson();
  if (!stored->table_data_id.empty()) {
    WriteNodeDashboardSaveDeleteLog(ctx, project, caller, kLogDelete, id, content, &*stored);
  } else if (!stored->table_id.empty()) {
    WriteTableDashboardSaveDeleteLog(ctx, project, caller, kLogDelete, id, content, &*stored);
  } else {
    WriteNormalDashboardSaveDeleteLog(ctx, project, caller, kLogDelete, id, content, &*stored);
  }
  return Ok();
}

}  // namespace core::dashboard
