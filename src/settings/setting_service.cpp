/*
 * Reads and writes the one settings row a project has, and decides who may see or change the
 * secrets in it. Writes for a user enter through CreateFor or UpdateFor, which refuse protected
 * changes by ordinary users and then go on to Create or Update; these put masked secrets back,
 * write the row and drop the cached copies. Query returns the whole document, masked for ordinary
 * users, and may itself write missing warning kinds back. QuerySafe returns only an allow-listed
 * part and needs no user.
 */
#include "settings/setting_service.h"

#include <algorithm>
#include <functional>
#include <set>

#include "cache/setting.h"
#include "entity/base.h"
#include "entity/permission.h"
#include "frame/config/config.h"
#include "sql/client.h"
#include "sql/secret_keys.h"
#include "user/caller_admin.h"
#include "util/json_text.h"

namespace core::settings {
namespace {

constexpr std::string_view kSettingTable = "setting";

// Built on the first call and shared from then on; the initialization of a function-local static
// is thread-safe.
const sql::TableModel& SettingModel() {
  static const sql::TableModel m = entity::Setting::Model();
  return m;
}

Json Kind(const char* name, const char* id) {
  return Json{{"alert", true}, {"fix", true}, {"handle", true}, {"id", id}, {"name", name}, {"show", true}};
}

// Every column of the row: a read without a projection must bring the whole document.
sql::QueryOption WithDefaultProjection(const sql::QueryOption& option) {
  sql::QueryOption q = option;
  // Only a missing or empty projection is filled in; one that names any column is kept as the
  // caller sent it.
  if (q.project.is_null() || (q.project.is_object() && q.project.empty())) {
    q.project = Json::object();
    for (const auto& col : sql::GetColumns(SettingModel())) q.project[col] = 1;
  }
  return q;
}

// The keys of the change map sent as null that name a column of the row (the id is never cleared).
Json NullColumns(const Json& changes) {
  // Built once, since the column list comes from the fixed table model.
  static const std::set<std::string> columns = [] {
    auto cols = sql::GetColumns(SettingModel());
    return std::set<std::string>(cols.begin(), cols.end());
  }();
  Json out = Json::object();
  for (const auto& [key, value] : changes.items()) {
    // Unknown keys and dotted ones fall out here because they match no column, so Update never
    // sends them to the database as columns to clear.
    if (value.is_null() && key != "id" && columns.contains(key)) out[key] = nullptr;
  }
  return out;
}

// Compares without regard to ASCII case, so "PasswordLength" equals "passwordLength". The sizes
// are compared first because std::equal reads as many characters from `b` as `a` has. The casts
// matter too: std::tolower is undefined for negative char values.
bool SettingSameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The warning kinds used when none are configured. Query matches kinds by name, so renaming an
// entry here makes the new name get appended next to the old one in documents that already hold
// it.
const Json& BuiltinWarningKinds() {
  static const Json kinds = Json::array({
      Kind("超限报警", "ada21497-888f-4f6d-acc3-cb04250d8037"),
      Kind("仪表故障", "61024533-e716-439d-bf3f-e8f2a5c99128"),
      Kind("其他报警", "1f849be4-2907-4459-9665-3fda916bf286"),
      Kind("数值超限", "1d345be4-2567-4764-7890-3ghj278vb342"),
      Kind("驱动掉线报警", "1z875be4-2267-4564-7790-4kij278vb342"),
      Kind("工作表数据报警", "1z875xn8-2237-4544-7770-4kix918vb342"),
      Kind("采集数据类型不一致", "1z875zt8-2357-4664-7756-4kfg9vzyu672"),
  });
  return kinds;
}

// The allow list of QuerySafe, which answers without a user: a key added here becomes readable by
// anyone. For "userExpand" and "dependencies" the copied value is replaced afterwards.
const std::vector<std::string>& SafeSettingKeys() {
  static const std::vector<std::string> keys = {
      "name",
      "logo",
      "reception_logo",
      "reception_name",
      "layout",
      "layout_mode",
      "theme",
      "customPage",
      "rectption_login_page",
      "rectption_login_next_page",
      "rectption_login_next_page_hangtime",
      "rectption_logout_page",
      "copyright",
      "mobilePage",
      "mobileTheme",
      "backgroundImage",
      "routers",
      "mainmenu",
      "notShowCode",
      "notShowCodeAdmin",
      "passwordLength",
      "scene",
      "reception_system_name",
      "language",
      "userExpand",
      "dependencies",
  };
  return keys;
}

// Top-level keys that ordinary users may not change even though they hold no secret. Some, such as
// "passwordLength" and "notShowCode", are also in SafeSettingKeys: anyone may read them, but only
// the root user and administrators may set them.
const std::vector<std::string>& LoginProtectionKeys() {
  static const std::vector<std::string> keys = {
      "errorLogin",      "errorLoginAdmin",   "loginLimit",
      "loginLimitAdmin", "loginDuration",     "noOpExpire",
      "noOpExpireAdmin", "noOpExpireSetting", "noOpExpireAdminSetting",
      "notShowCode",     "notShowCodeAdmin",  "rectption_login_page",
      "passwordLength",  "userExpand",
  };
  return keys;
}

// Looks at key names at any depth and not at values, so {"list":[{"appSecret":""}]} counts as
// holding a secret although the value is empty. A bare string or number never does.
bool HoldsSecret(const Json& v) {
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const Json& e) { return HoldsSecret(e); });
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    if (SecretSettingKey(key) || HoldsSecret(value)) return true;
  }
  return false;
}

// Accepts what the configuration treats as a secret key, plus any key ending in "secret" in any
// case: "clientSecret" matches through its tail "Secret". The length check keeps the subtraction
// below from wrapping around for keys shorter than six characters.
bool SecretSettingKey(std::string_view key) {
  if (config::IsSecretKey(key)) return true;
  constexpr std::string_view kSecret = "secret";
  if (key.size() < kSecret.size()) return false;
  std::string_view tail = key.substr(key.size() - kSecret.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kSecret[i]) return false;
  }
  return true;
}

// Replaces secrets in place, at any depth, through objects and arrays. An empty secret stays
// empty, so the reader can still tell an unset secret from a hidden one.
void MaskSecrets(Json& doc) {
  if (doc.is_array()) {
    for (auto& v : doc) MaskSecrets(v);
    return;
  }
  if (!doc.is_object()) return;
  for (auto& [key, value] : doc.items()) {
    if (SecretSettingKey(key) && value.is_string()) {
      if (!value.get_ref<const std::string&>().empty()) value = config::kSecretMask;
    } else {
      MaskSecrets(value);
    }
  }
}

// Tells whether a key says where a block connects to. Short words must match whole, the others as
// an ending, both ignoring case: "smtpHost" matches through "host" and "regionId" as a whole,
// while "serverName" does not match.
bool EndpointSettingKey(std::string_view key) {
  auto lower = [](std::string_view k) {
    std::string out(k);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  const std::string k = lower(key);
  for (std::string_view exact : {"server", "address", "addr", "domain", "region", "regionid"}) {
    if (k == exact) return true;
  }
  for (std::string_view tail : {"host", "hostname", "url", "uri", "endpoint"}) {
    if (k.ends_with(tail)) return true;
  }
  return false;
}

// Undoes MaskSecrets on the way in: a secret that comes back as the mask gets its stored value
// again, and any other string is taken as the new secret. Objects are matched by key and array
// elements by position; elements past the stored length are left as sent. Without a stored
// document nothing changes.
void KeepMaskedSecrets(Json& incoming, const Json& stored) {
  if (incoming.is_array() && stored.is_array()) {
    for (size_t i = 0; i < incoming.size() && i < stored.size(); ++i) KeepMaskedSecrets(incoming[i], stored[i]);
    return;
  }
  if (!incoming.is_object() || !stored.is_object()) return;
  // The block now points somewhere else: the masked secrets of the block were meant for the old place and are not
  // the sender's to carry over. A new sender, user name or port leaves them where they were meant to log in.
  bool moved = false;
  // Finds out whether a plain endpoint value of this object changed. Stored
  // {"host":"a","appSecret":"x"} and sent {"host":"b","appSecret":mask} give an empty appSecret;
  // with host "a" sent, it becomes "x" again. Nested objects and arrays are skipped because the
  // recursion judges each object by its own endpoints.
  for (const auto& [key, value] : incoming.items()) {
    if (!EndpointSettingKey(key) || value.is_object() || value.is_array()) continue;
    auto old = stored.find(key);
    // An endpoint the stored object lacks counts as a move too, unless it is sent as null, which
    // sets nothing.
    if (old == stored.end() ? !value.is_null() : *old != value) moved = true;
  }
  // Needs the finished `moved` from a complete pass: key order must not decide whether a secret
  // met before the endpoint is restored.
  for (auto& [key, value] : incoming.items()) {
    auto old = stored.find(key);
    const bool masked = value.is_string() && value.get_ref<const std::string&>() == config::kSecretMask;
    if (value.is_string() && SecretSettingKey(key)) {
      if (masked && old != stored.end()) value = moved ? Json("") : *old;
    } else if (old != stored.end()) {
      KeepMaskedSecrets(value, *old);
    }
  }
}

// The caller view is built from the members, since the parameters have been moved from by then. A
// null store or a database that is not available gives the view a null client instead of failing
// construction.
SettingService::SettingService(std::shared_ptr<const SettingStore> store, std::shared_ptr<cache::Caches> caches,
                               std::string warningkind, std::string root_user,
                               std::shared_ptr<const user::CallerView> callers)
    : store_(std::move(store)),
      caches_(std::move(caches)),
      warningkind_(std::move(warningkind)),
      root_user_(std::move(root_user)),
      callers_(user::CallerViewOver(std::move(callers), store_ ? store_->Db().value_or(nullptr) : nullptr, caches_,
                                    root_user_)) {}

// True for the root user and the project's administrators. An empty user id is refused before any
// lookup, and an unset root user matches nobody. A failed lookup is returned as an error, which
// the callers pass on instead of treating it as a yes or a no.
Result<bool> SettingService::SeesSecrets(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  if (user_id.empty()) return false;
  if (!root_user_.empty() && user_id == root_user_) return true;
  return user::RootOrAdminOf(callers_, ctx, project, user_id);
}

// The project's document with its secrets in the clear, or null JSON when there is no row. It
// serves comparing and restoring values and must not go into a reply unmasked.
Result<Json> SettingService::StoredDocument(const Ctx& ctx, std::string_view project) const {
  auto first = ReadFirst(ctx, project, WithDefaultProjection(sql::QueryOption{}));
  if (!first) return Fail(first.error());
  if (!*first) return Json();
  return (*first)->doc.ToJson();
}

// Makes the store forget the project before the Redis copy is deleted, so the first step happens
// even when Redis or the caches are not configured. After a write, an error from here does not
// mean that the row was left unwritten.
Status SettingService::DropCache(const Ctx& ctx, std::string_view project) const {
  store_->Forget(project);
  auto redis = store_->Redis();
  if (!redis) return Fail(redis.error());
  if (!caches_) return Fail(KindError(ErrorKind::kUnavailable, "缓存未配置"));
  return cache::setting::TriggerDelete(ctx, *caches_, **redis, std::string(project));
}

// Null JSON when the store has no list, so a missing list does not fail the read.
Json SettingService::Dependencies() const {
  auto list = store_->DependencyList();
  return list ? *list : Json();
}

// A configured list replaces the built-in one entirely; the two are not merged. Text that is no
// JSON, or no array, is an error that also fails a Query which needs the defaults.
Result<Json> SettingService::DefaultKinds() const {
  if (warningkind_.empty()) return BuiltinWarningKinds();
  auto parsed = util::ParseJson(warningkind_);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_array()) {
    return Fail(Errorf(std::string("json: cannot unmarshal ") + parsed->type_name() + " into the warning kinds"));
  }
  return *parsed;
}

// Writes the whole document, as an insert for a project without a row and as a replacement
// otherwise. A new id is made only if the document brings none, and an existing row's id overrides
// either. `doc` is changed in place, so the caller finds the final id in it.
Status SettingService::Create(const Ctx& ctx, std::string_view project, entity::SettingSchemaNoStruct& doc) const {
  if (doc.id.empty()) doc.id = entity::NewObjectId();
  auto db = store_->Db();
  if (!db) return Fail(db.error());
  auto count = (*db)->Count(ctx, project, kSettingTable, sql::QueryOption{}, &SettingModel());
  if (!count) return Fail(count.error());

  std::optional<std::string> existing;
  if (*count > 0) {
    auto page = store_->Query(ctx, project, sql::QueryOption{});
    if (!page) return Fail(page.error());
    if (!page->rows.empty()) existing = page->rows.front().id;
  }
  if (existing) {
    auto stored = StoredDocument(ctx, project);
    if (!stored) return Fail(stored.error());
    Json incoming = doc.ToJson();
    const Json before = incoming;
    KeepMaskedSecrets(incoming, *stored);
    // The document is rebuilt from JSON only if a mask was actually replaced.
    if (incoming != before) {
      if (auto st = doc.FromJson(incoming); !st) return Fail(st.error());
    }
  }
  if (!existing) {
    auto row = doc.ToEntity();
    if (!row) return Fail(row.error());
    if (auto n = (*db)->Save(ctx, project, kSettingTable, sql::Item(row->ToRow(), &SettingModel())); !n)
      return Fail(n.error());
  } else {
    // The project's row keeps its id, so that everything that refers to it still does.
    doc.id = *existing;
    auto row = doc.ToEntity();
    if (!row) return Fail(row.error());
    const sql::Row values = row->ToRow();
    // The old row is deleted and the new one inserted under the same id. Both run in one
    // transaction so that a failed insert does not leave the project without settings.
    auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      if (auto d = tx.DeleteByID(ctx, project, kSettingTable, Json(doc.id)); !d) return d;
      if (auto n = tx.Create(ctx, project, kSettingTable, sql::Item(values, &SettingModel())); !n)
        return Fail(n.error());
      return Ok();
    });
    if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  }
  return DropCache(ctx, project);
}

namespace {

// The top-level keys only the root user and administrators change: the credential blocks, every block that holds a
// secret (as stored or as sent) and the login protections.
std::vector<std::string> ProtectedSettingKeys(const Json& stored, const Json& sent) {
  // Scans the stored and the sent document: the stored one protects a block whose secret the
  // caller leaves out, the sent one a block that would bring in a new secret.
  std::vector<std::string> keys(LoginProtectionKeys());
  for (std::string_view block : sql::SecretKeysOf(kSettingTable)) keys.emplace_back(block);
  for (const Json* doc : {&stored, &sent}) {
    if (!doc->is_object()) continue;
    for (const auto& [key, value] : doc->items()) {
      if (HoldsSecret(value) && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  return keys;
}

// 401 when `sent` (masks already put back) gives a protected key another value than the stored one. Dotted keys
// are no column: what they change is in the nested key the handler expanded them into. A key that differs from a
// protected one only in case is taken as naming it.
Status RefuseProtectedChange(const Json& sent, const Json& stored) {
  if (!sent.is_object()) return Ok();
  const std::vector<std::string> keys = ProtectedSettingKeys(stored, sent);
  for (const auto& [key, value] : sent.items()) {
    if (key.find('.') != std::string::npos) continue;
    for (const auto& p : keys) {
      if (!SettingSameKey(key, p)) continue;
      const auto old = stored.is_object() ? stored.find(p) : stored.end();
      // A key that is not stored compares as null, so sending null for it is no change. The stored
      // value is looked up under the protected spelling `p`, not under the one sent.
      const Json& before = (stored.is_object() && old != stored.end()) ? *old : Json();
      // Sending the stored value back is allowed: with passwordLength 8 stored, 8 passes and 6 is
      // refused. A front end can thus return the full document it has read.
      if (value != before) {
        return Fail(NewResponse(401, errs::NoPerm().code, Json(),
                                "只有管理员可修改含密钥或登录防护的设置(邮件、消息、短信、登录限制、密码策略)"));
      }
    }
  }
  return Ok();
}

}  // namespace

// Root and administrators go straight to Create. For others the raw body is checked, not `doc`,
// because the body shows which keys were really sent, and leaving one out is not refused.
Status SettingService::CreateFor(const Ctx& ctx, std::string_view project, const std::string& user_id, const Json& body,
                                 entity::SettingSchemaNoStruct& doc) const {
  auto may = SeesSecrets(ctx, project, user_id);
  if (!may) return Fail(may.error());
  if (*may) return Create(ctx, project, doc);
  auto stored = StoredDocument(ctx, project);
  if (!stored) return Fail(stored.error());
  Json sent = body;
  KeepMaskedSecrets(sent, *stored);
  if (auto st = RefuseProtectedChange(sent, *stored); !st) return st;
  // What the caller left out of the protected blocks is not his to clear: they stay as stored.
  Json incoming = doc.ToJson();
  // With loginLimit 5 stored and none sent, the new row still gets 5.
  for (const auto& key : ProtectedSettingKeys(*stored, incoming)) {
    auto old = stored->is_object() ? stored->find(key) : stored->end();
    if (stored->is_object() && old != stored->end()) {
      incoming[key] = *old;
    } else {
      // Nothing is stored under this key, so it stays unset. When the project has no row yet, this
      // applies to every protected key.
      incoming.erase(key);
    }
  }
  // Create works on this copy, so of the caller's document only the id changes, which the HTTP
  // handler then reports.
  entity::SettingSchemaNoStruct kept;
  if (auto st = kept.FromJson(incoming); !st) return Fail(st.error());
  if (auto st = Create(ctx, project, kept); !st) return st;
  doc.id = kept.id;
  return Ok();
}

// Checks an ordinary user's changes on a copy with the masks put back; otherwise an untouched,
// masked secret would look like a change and be refused. Update receives the original changes and
// restores the masks itself.
Status SettingService::UpdateFor(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 const Json& changes) const {
  auto may = SeesSecrets(ctx, project, user_id);
  if (!may) return Fail(may.error());
  if (!*may) {
    auto stored = StoredDocument(ctx, project);
    if (!stored) return Fail(stored.error());
    Json sent = changes;
    KeepMaskedSecrets(sent, *stored);
    if (auto st = RefuseProtectedChange(sent, *stored); !st) return st;
  }
  return Update(ctx, project, changes);
}

// Changes only what is sent. Masks are restored first, then the values are written through the
// store, and columns sent as null are cleared by a second write.
Status SettingService::Update(const Ctx& ctx, std::string_view project, const Json& sent) const {
  Json changes = sent;
  if (changes.is_object()) {
    auto stored = StoredDocument(ctx, project);
    if (!stored) return Fail(stored.error());
    KeepMaskedSecrets(changes, *stored);
  }
  entity::SettingSchemaNoStruct doc;
  if (auto st = doc.FromJson(changes); !st) return Fail(st.error());
  const Json nulls = changes.is_object() ? NullColumns(changes) : Json::object();

  // Dropping the cache before the write keeps the row lookup below from relying on an old copy,
  // and an unavailable Redis stops the update before anything is written.
  if (auto st = DropCache(ctx, project); !st) return st;
  auto page = store_->Query(ctx, project, sql::QueryOption{});
  if (!page) return Fail(page.error());
  // Without a row, the changes become the project's first document.
  if (page->rows.empty()) return Create(ctx, project, doc);

  const std::string id = page->rows.front().id;
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  if (auto st = store_->Update(ctx, project, id, *row); !st) return st;
  if (!nulls.empty()) {
    auto db = store_->Db();
    if (!db) return Fail(db.error());
    // A plain map writes every key it holds, nulls included.
    if (auto n = (*db)->UpdateByID(ctx, project, kSettingTable, Json(id), sql::Item(nulls)); !n) {
      return Fail(Wrap400Err(n.error(), kCodeNullColumns));
    }
  }
  // Dropped again because a read during the update may have cached the row as it was before or
  // between the two writes.
  return DropCache(ctx, project);
}

// Takes the first row of the page, with the count the query reported. No row is an empty optional
// and not an error, so callers can tell a project without settings from a failed read.
Result<std::optional<SettingService::Stored>> SettingService::ReadFirst(const Ctx& ctx, std::string_view project,
                                                                        const sql::QueryOption& option) const {
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  if (page->rows.empty()) return std::optional<Stored>();
  Stored s;
  s.count = page->count;
  if (auto st = s.doc.FromEntity(page->rows.front()); !st) return Fail(st.error());
  return std::optional<Stored>(std::move(s));
}

Result<SettingService::Read> SettingService::Query(const Ctx& ctx, std::string_view project,
                                                   const std::string& user_id, const sql::QueryOption& option) const {
  // Decided before the read because it governs both which options are accepted and whether the
  // result is masked.
  auto clear = SeesSecrets(ctx, project, user_id);
  if (!clear) return Fail(clear.error());
  // A filter, order or projection on a credential block answers its secret one guess at a time to whoever may not
  // read it.
  if (!*clear) {
    if (auto st = sql::RefuseSecretKeys(option, sql::SecretKeysOf(kSettingTable)); !st) return Fail(st.error());
  }
  const sql::QueryOption q = WithDefaultProjection(option);
  auto first = ReadFirst(ctx, project, q);
  if (!first) return Fail(first.error());
  if (!*first) return Read{};

  entity::SettingSchemaNoStruct& doc = (*first)->doc;
  // Adds default warning kinds the document lacks, matched by name: stored A and B with defaults B
  // and C become A, B, C. A document without a "warningkind" array is left alone.
  if (doc.warning.is_object()) {
    auto kinds = doc.warning.find("warningkind");
    if (kinds != doc.warning.end() && kinds->is_array()) {
      std::set<std::string> names;
      for (const auto& k : *kinds) {
        if (k.is_object() && k.contains("name") && k["name"].is_string()) names.insert(k["name"].get<std::string>());
      }
      auto defaults = DefaultKinds();
      if (!defaults) return Fail(defaults.error());
      bool appended = false;
      for (const auto& k : *defaults) {
        if (!k.is_object() || !k.contains("name") || !k["name"].is_string()) continue;
        // The insert both tests and records the name, so a name repeated among the defaults is
        // added once.
        if (names.insert(k["name"].get<std::string>()).second) {
          kinds->push_back(k);
          appended = true;
        }
      }
      // The row is written only if a kind was added, so once the document is complete, later reads
      // do not write.
      if (appended) {
        auto row = doc.ToEntity();
        if (!row) return Fail(row.error());
        if (auto st = store_->Update(ctx, project, doc.id, *row); !st) return Fail(st.error());
      }
    }
  }

  // Read again so that the reply shows the row as stored after a possible write. The row may have
  // gone in the meantime, which gives the empty result.
  auto again = ReadFirst(ctx, project, q);
  if (!again) return Fail(again.error());
  if (!*again) return Read{};
  (*again)->doc.dependencies = Dependencies();
  Json out = (*again)->doc.ToJson();
  // Masks for ordinary users only. Root and administrators get clear secrets from here; the HTTP
  // handler masks the document for them as well, the gRPC provider does not.
  if (!*clear) MaskSecrets(out);
  return Read{(*again)->count, std::move(out)};
}

Result<SettingService::Read> SettingService::QuerySafe(const Ctx& ctx, std::string_view project,
                                                       const sql::QueryOption& option) const {
  // Anyone may read the safe part, so the caller's option only chooses keys and asks for the count: a filter or an
  // order over the other columns would tell an anonymous caller what they hold.
  sql::QueryOption q;
  q.project = option.project;
  q.with_count = option.with_count;
  auto first = ReadFirst(ctx, project, WithDefaultProjection(q));
  if (!first) return Fail(first.error());
  if (!*first) return Read{};
  const Json full = (*first)->doc.ToJson();
  Json safe = Json::object();
  // Copies key by key from the allow list, so a new column stays hidden until it is listed,
  // whatever projection the caller sent.
  for (const auto& key : SafeSettingKeys()) {
    if (auto it = full.find(key); it != full.end()) safe[key] = *it;
  }
  // The user form's layout may be shown; its fields and rules are not.
  Json expand = Json::object();
  // An absent "userExpand", or one that is no object, becomes {}. A filled one keeps its other
  // members while these four are emptied.
  if (auto it = full.find("userExpand"); it != full.end() && it->is_object()) expand = *it;
  if (!expand.empty()) {
    expand["form"] = Json::array();
    expand["listFields"] = Json::array();
    expand["required"] = Json::array();
    expand["properties"] = Json::object();
  }
  // Must follow the copy loop: it overwrites the full "userExpand" that the loop may have taken
  // over.
  safe["userExpand"] = std::move(expand);
  safe["dependencies"] = Dependencies();
  return Read{(*first)->count, std::move(safe)};
}

}  // namespace core::settings
