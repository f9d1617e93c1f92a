#include "dashboard/i18n_store.h"

#include <fmt/format.h>

#include <cctype>

#include "entity/dashboard.h"
#include "sql/client.h"
#include "util/json_text.h"

namespace core::dashboard {
namespace {

// Rows read per page while looking for a taken code or name.
constexpr int64_t kScanPage = 500;

bool I18nStoreBlank(std::string_view s) {
  for (unsigned char ch : s) {
    if (!std::isspace(ch)) return false;
  }
  return true;
}

}  // namespace

I18NStore::I18NStore(std::shared_ptr<sql::Client> db) : catalog_(std::move(db), entity::I18N::Model()) {}

Result<bool> I18NStore::Taken(const Ctx& ctx, std::string_view project, const std::string& id,
                              const std::string& key, const std::string& value) const {
  // The stored `basic` is the compact encoding of an object, so an entry holding the value writes the key and
  // the value's own encoding side by side. That fragment narrows the rows the database hands back, as a bound
  // value; the store's pattern match reads "%" and "_" as wildcards (which only widen the match) and, on some
  // databases, "\" as an escape (which would narrow it), so a fragment with a backslash is not used at all.
  // Every candidate is then decided by the decoded object itself: the key's value equal to the text, byte for
  // byte, so no character of a code or name can make two different ones collide or let a duplicate through.
  auto encoded = entity::EncodeJson(Json(value));
  if (!encoded) return Fail(encoded.error());
  std::string fragment = fmt::format("\"{}\":{}", key, *encoded);
  Json filter = {{"id", {{"$ne", id}}}};
  if (fragment.find('\\') == std::string::npos) filter["basic"] = {{"$regex", fragment}};

  for (int64_t skip = 0;; skip += kScanPage) {
    sql::QueryOption q;
    q.filter = filter;
    q.project = {{"id", 1}, {"basic", 1}};
    q.sort = {{"id", 1}};
    q.skip = skip;
    q.limit = kScanPage;
    std::vector<sql::Row> rows;
    auto r = catalog_.Query(ctx, project, q, {"id"}, rows);
    if (!r) return Fail(r.error());
    for (const auto& row : rows) {
      auto b = row.find("basic");
      if (b == row.end() || !b->is_string()) continue;
      Json basic = Json::parse(b->get_ref<const std::string&>(), nullptr, false);
      if (!basic.is_object()) continue;
      auto v = basic.find(key);
      if (v != basic.end() && v->is_string() && v->get_ref<const std::string&>() == value) return true;
    }
    if (static_cast<int64_t>(rows.size()) < kScanPage) break;
  }
  return false;
}

Status I18NStore::CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                          const std::string& code) const {
  if (I18nStoreBlank(code)) return Fail(NewResponseWithField(400, "code", kCodeIdEmpty, Json(), ""));
  auto taken = Taken(ctx, project, id, "code", code);
  if (!taken) return Fail(taken.error());
  if (*taken) {
    return Fail(NewResponseWithField(400, "code", kCodeIdTaken, Json(), fmt::format("标识[{}]已被占用", code)));
  }
  return Ok();
}

Status I18NStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                            const std::string& name) const {
  if (I18nStoreBlank(name)) return Fail(NewResponseWithField(400, "name", kCodeNameEmpty, Json(), ""));
  auto taken = Taken(ctx, project, id, "name", name);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(NameTaken(name));
  return Ok();
}

Result<int64_t> I18NStore::Query(const Ctx& ctx, std::string_view project, sql::QueryOption q,
                                 std::vector<sql::Row>& rows) const {
  return catalog_.Query(ctx, project, std::move(q), {"id"}, rows);
}

Result<sql::Row> I18NStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return catalog_.Get(ctx, project, id);
}

}  // namespace core::dashboard
