// What the modules' backup sources are made of: a source built from functions, the restore's write half, the paging
// option of a row type, the decoding of an item into a module's API form, the items' own times kept on a restore and
// the link rows (memberships, recipients, marks) that the items' own columns do not hold. One copy for every module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backup/module_source.h"
#include "sql/client.h"

namespace core::backup {

// The request type of the restore's writes: the system's own.
inline constexpr const char* kServiceRequest = "service";

using ListFn = std::function<Result<ModulePage>(const Ctx&, const ModuleQuery&)>;
using GetFn = std::function<Result<Json>(const Ctx&, const ModuleQuery&, const std::string&)>;

// The restore's half of a source: the existing ids and the writes, each optional but the first two.
struct WriteFns {
  std::function<Result<std::vector<std::string>>(const Ctx&, const ModuleWrite&)> ids;
  std::function<Status(const Ctx&, const ModuleWrite&, const Json&)> create;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::string&, const Json&)> replace;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::string&)> remove;
  std::function<std::vector<Status>(const Ctx&, const ModuleWrite&, const std::vector<std::pair<std::string, Json>>&)>
      replace_many;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::vector<Json>&)> create_many;
  std::function<std::vector<Status>(const Ctx&, const ModuleWrite&, const std::vector<Json>&)> create_each;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::vector<std::string>&)> remove_all;
};

// A source of functions: the list, the optional get and the optional write half (writable with ids and create).
class FnSource final : public ModuleSource {
 public:
  explicit FnSource(ListFn list, GetFn get = {}, WriteFns write = {})
      : list_(std::move(list)), get_(std::move(get)), write_(std::move(write)) {}
  Result<ModulePage> List(const Ctx& ctx, const ModuleQuery& q) const override { return list_(ctx, q); }
  Result<Json> Get(const Ctx& ctx, const ModuleQuery& q, const std::string& id) const override;

  [[nodiscard]] bool Writable() const override { return write_.ids && write_.create; }
  [[nodiscard]] Result<std::vector<std::string>> Ids(const Ctx& ctx, const ModuleWrite& w) const override;
  [[nodiscard]] Status Create(const Ctx& ctx, const ModuleWrite& w, const Json& item) const override;
  [[nodiscard]] Status Replace(const Ctx& ctx, const ModuleWrite& w, const std::string& id,
                               const Json& item) const override;
  [[nodiscard]] Status Delete(const Ctx& ctx, const ModuleWrite& w, const std::string& id) const override;
  [[nodiscard]] std::vector<Status> ReplaceMany(const Ctx& ctx, const ModuleWrite& w,
                                                const std::vector<std::pair<std::string, Json>>& items) const override;
  [[nodiscard]] std::vector<Status> CreateEach(const Ctx& ctx, const ModuleWrite& w,
                                               const std::vector<Json>& items) const override;
  [[nodiscard]] Status CreateMany(const Ctx& ctx, const ModuleWrite& w, const std::vector<Json>& items) const override;
  [[nodiscard]] Status DeleteAll(const Ctx& ctx, const ModuleWrite& w,
                                 const std::vector<std::string>& ids) const override;

 private:
  ListFn list_;
  GetFn get_;
  WriteFns write_;
};

// ---- reading ----

// The restore's query of the existing items: their ids only, every one of them.
sql::QueryOption IdsOption();

// The page of the query under the projection of a row type's columns (and the extra columns asked for).
sql::QueryOption Option(const ModuleQuery& q, const std::vector<std::string>& columns);

template <class Row>
const std::vector<std::string>& Columns() {
  static const std::vector<std::string> c = sql::GetColumns(Row::Model());
  return c;
}

template <class Form>
std::vector<Json> Forms(const std::vector<Form>& items) {
  std::vector<Json> out;
  out.reserve(items.size());
  for (const auto& f : items) out.push_back(f.ToJson());
  return out;
}

// The ids of answered items (forms or maps); an item without a text id has none.
template <class Item>
std::vector<std::string> IdsOf(const std::vector<Item>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    if constexpr (std::is_same_v<Item, Json>) {
      if (i.is_object())
        if (auto it = i.find("id"); it != i.end() && it->is_string()) out.push_back(it->template get<std::string>());
    } else {
      if (!i.id.empty()) out.push_back(i.id);
    }
  }
  return out;
}

// The ids half of a write for a service that lists a project's items as `Query(ctx, project, option)`.
template <class ServicePtr>
auto ProjectIds(const ServicePtr& s) {
  return [s](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    auto got = s->Query(ctx, m.project, IdsOption());
    if (!got) return Fail(got.error());
    return IdsOf(got->items);
  };
}

// The same for a service that lists them for a user, `Query(ctx, project, user, option)`: the restoring user.
template <class ServicePtr>
auto UserIds(const ServicePtr& s) {
  return [s](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    auto got = s->Query(ctx, m.project, m.user_id, IdsOption());
    if (!got) return Fail(got.error());
    return IdsOf(got->items);
  };
}

// The text under `key` of a map ("" when it has none).
std::string TextOf(const Json& row, const char* key);

// ---- writing ----

// A backup item in the API form of its module.
template <class Form>
Result<Form> Decoded(const Json& item) {
  if (!item.is_object()) return Fail(Errorf("json: cannot unmarshal into object"));
  Form f;
  if (auto st = f.FromJson(item); !st) return Fail(st.error());
  return f;
}

template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The times a service stamps on its rows itself, the creation time and the time of the last change (the columns the
// row type marks so), which it takes from no caller. The restore writes them back as the backup holds them, right
// after the service's own create or replace of the item, so that a restored item keeps the times it had; only the
// restore's write halves do so, no API path reaches it.
struct Stamps {
  std::shared_ptr<sql::Client> db;
  std::string table;
  std::vector<std::string> columns;
};

// `computed`: further time columns the service computes from the time of its write (a user's password deadline),
// which a restore must not move either.
template <class Row>
Stamps StampsOf(const std::shared_ptr<sql::Client>& db, std::vector<std::string> computed = {}) {
  const sql::TableModel m = Row::Model();
  Stamps out{db, std::string(Row::TableName()), std::move(computed)};
  for (const std::string* c : {&m.create_time_column, &m.update_time_column}) {
    if (!c->empty()) out.columns.push_back(*c);
  }
  return out;
}

// The write half with the item's stamps kept on every create and replace.
WriteFns KeepingStamps(WriteFns w, Stamps s);

// ---- link rows: what the items' own columns do not hold ----
// The export adds them to the items under keys of their own; the restore writes them back as the backup holds them.
// An item without those keys (an archive of an earlier version) leaves the links as the services' writes made them.

// The model of a link table's row type.
template <class R>
const sql::TableModel& LinkModel() {
  static const sql::TableModel m = R::Model();
  return m;
}

// The rows of a link table whose `key` column holds one of `ids`, in the order they were made.
Result<std::vector<sql::Row>> LinkRows(const Ctx& ctx, sql::Client& db, const std::string& project,
                                       std::string_view table, const sql::TableModel& model, const char* key,
                                       const std::vector<std::string>& ids);

// The rows of `table` whose `key` is `id` replaced by `rows`, in one transaction.
Status ReplaceLinkRows(sql::SimpleClient& tx, const Ctx& ctx, const std::string& project, std::string_view table,
                       const sql::TableModel& model, const char* key, const std::string& id,
                       const std::vector<sql::Row>& rows);

// A column of a link row as the backup carries it: a flag (a boolean, whatever form the store answers it in) or text.
struct LinkColumn {
  const char* name;
  bool flag = false;
};

// Adds to each item the rows of the link table that name it in `key`, each reduced to `columns`, under `out`.
Status AddLinkRows(const Ctx& ctx, sql::Client& db, const std::string& project, std::vector<Json>& items,
                   std::string_view table, const sql::TableModel& model, const char* key, const char* out,
                   const std::vector<LinkColumn>& columns);

// The link rows of the item `id` as the item carries them under `out`, over the rows its write made. An item
// without the key leaves them as they are.
Status WriteLinkRows(const Ctx& ctx, sql::Client& db, const std::string& project, std::string_view table,
                     const sql::TableModel& model, const char* key, const std::string& id, const Json& item,
                     const char* out, const std::vector<LinkColumn>& columns);

}  // namespace core::backup
