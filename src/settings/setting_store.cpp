/*
 * Two independent paths meet in one object. Dependency data flows from an HTTP GET through status,
 * media type and JSON checks to an immutable shared list that a scheduled job replaces and readers
 * pick up under a shared lock. Settings rows flow through the SQL client, with a per-project copy
 * kept for a minute and guarded by its own mutex and a generation counter. Neither lock is held
 * during network or database work. Writes drop the kept copy, and the generation stops a slower
 * concurrent read from putting the old row back.
 */
#include "settings/setting_store.h"

#include "frame/curl/curl_util.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "entity/base.h"
#include "frame/config/config.h"
#include "frame/cron/cron.h"
#include "frame/log/log.h"
#include "sql/client.h"
#include "util/json_text.h"

namespace core::settings {
namespace {

constexpr std::string_view kTable = "setting";

// Built once on first use; the reads and writes below pass its address, so it has to outlive each
// call.
const sql::TableModel& Model() {
  static const sql::TableModel m = entity::Setting::Model();
  return m;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative char values, which
  // bytes above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into the caller's text, so it is valid only as long as that text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// How a reply's body is read, by its declared media type: "application/..." or "text/..." whose subtype names json
// or xml.
enum class BodyKind { kJson, kXml, kOther };
// Parameters after ';' are dropped first: "Application/JSON; charset=utf-8" becomes
// "application/json" and is kJson. The subtype is searched, not compared, so
// "application/problem+json" is kJson too. A missing type or one without a slash is kOther.
BodyKind KindOfContent(std::string_view content_type) {
  std::string t = Lower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  auto slash = t.find('/');
  if (slash == std::string::npos) return BodyKind::kOther;
  std::string_view type = std::string_view(t).substr(0, slash);
  std::string_view sub = std::string_view(t).substr(slash + 1);
  if (type != "application" && type != "text") return BodyKind::kOther;
  if (sub.find("json") != std::string_view::npos) return BodyKind::kJson;
  if (sub.find("xml") != std::string_view::npos) return BodyKind::kXml;
  return BodyKind::kOther;
}

Error PollFailure(const Error& cause) { return Wrap400Err(cause, kCodeDependencyPoll); }

}  // namespace

OperationOptions OperationOptions::FromConfig(const config::Config& c) {
  OperationOptions o;
  o.address = c.App.Operation.Address;
  // Seconds widen to the field's milliseconds: 5 becomes 5000. The schedule and the body limit
  // keep their defaults.
  o.timeout = std::chrono::seconds(c.App.Operation.Timeout);
  o.max_json_depth = static_cast<int>(c.App.Server.MaxJSONDepth);
  return o;
}

SettingStore::SettingStore(std::shared_ptr<cron::Scheduler> scheduler, std::shared_ptr<sql::Client> db,
                           std::shared_ptr<redis::Client> redis, OperationOptions options)
    : db_(std::move(db)), redis_(std::move(redis)), scheduler_(std::move(scheduler)), options_(std::move(options)) {}

Result<std::shared_ptr<SettingStore>> SettingStore::New(std::shared_ptr<cron::Scheduler> scheduler,
                                                        std::shared_ptr<sql::Client> db,
                                                        std::shared_ptr<redis::Client> redis,
                                                        OperationOptions options) {
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  std::shared_ptr<SettingStore> store(
      new SettingStore(std::move(scheduler), std::move(db), std::move(redis), std::move(options)));
  // The first poll runs before anyone holds the store; a failure here only means no list yet (the operations
  // service may start after this process), so it is not logged.
  Ctx ctx;
  ctx.module = "setting";
  // On failure poll_state_ stays kNeverReached, so the first scheduled run that also fails logs a
  // warning rather than an error.
  if (auto list = store->QueryDependency(ctx.WithTimeout(store->Timeout())); list) {
    store->Swap(std::move(*list));
    store->poll_state_ = PollState::kOk;
  }
  if (store->scheduler_) {
    // The job holds the store weakly: a store that is gone leaves a run with nothing to do.
    std::weak_ptr<SettingStore> weak = store;
    // A shared_ptr captured here would close a cycle (store, scheduler, job, store), and the
    // destructor that removes the job would not run.
    auto id = store->scheduler_->Add(store->options_.schedule, [weak] {
      if (auto self = weak.lock()) self->Poll();
    });
    // The store is destroyed on this return with job_ still 0, so its destructor removes nothing.
    if (!id) return Fail(id.error());
    store->job_ = *id;
  }
  return store;
}

SettingStore::~SettingStore() {
  if (scheduler_ && job_ != 0) scheduler_->Remove(job_);
}

std::chrono::milliseconds SettingStore::Timeout() const {
  return options_.timeout.count() > 0 ? options_.timeout : kDefaultPollTimeout;
}

// A failed run returns before Swap, so readers keep the last good list. A successful run that
// carries no list stores null and thereby clears the earlier one.
void SettingStore::Poll() {
  Ctx ctx;
  ctx.module = "setting";
  ctx = ctx.WithTimeout(Timeout());
  auto list = QueryDependency(ctx);
  // A peer that stays away is logged when it starts failing and when it answers again, not on every run: a
  // deployment without the operations service would otherwise log an error every minute. One that was never
  // reached is a warning (it may not be deployed); one that stops answering is an error.
  if (!list) {
    if (poll_state_ == PollState::kOk) {
      log::WithContext(ctx).Error("查询运维依赖关系错误,{}", list.error().Text());
    } else if (poll_state_ == PollState::kNeverReached) {
      log::WithContext(ctx).Warn("查询运维依赖关系错误,{}", list.error().Text());
    }
    // Set after either message; further failures find kFailing and stay silent until a run
    // succeeds.
    poll_state_ = PollState::kFailing;
    return;
  }
  if (poll_state_ == PollState::kFailing) log::WithContext(ctx).Info("查询运维依赖关系已恢复");
  poll_state_ = PollState::kOk;
  Swap(std::move(*list));
}

void SettingStore::Swap(std::shared_ptr<const Json> list) {
  std::unique_lock lock(mu_);
  // Readers that already took the old list keep it alive through their own pointer.
  dependency_ = std::move(list);
}

std::shared_ptr<const Json> SettingStore::DependencyList() const {
  std::shared_lock lock(mu_);
  return dependency_;
}

Result<std::shared_ptr<const Json>> SettingStore::QueryDependency(const Ctx& ctx) const {
  const std::string address = options_.address.empty() ? std::string(kDefaultOperationAddress) : options_.address;
  const std::string url = address + "/api/dependencies";
  if (ctx.Done()) return Fail(PollFailure(DoneError(ctx)));
  // A context without a deadline gets the store's own time limit.
  auto limit = ctx.Remaining().value_or(Timeout());
  // The deadline can pass between the check above and this one.
  if (limit.count() <= 0) return Fail(PollFailure(DoneError(ctx)));

  curl::Request req;
  req.url = url;
  req.no_proxy = true;  // the operations service is a peer of this platform, never proxied
  req.max_body = options_.max_body;
  req.limit = limit;
  auto out = curl::Perform(ctx, req);
  if (!out.ok()) {
    if (out.rc == CURLE_FAILED_INIT) return Fail(PollFailure(Errorf("GET \"" + url + "\": curl_easy_init failed")));
    std::string why = out.error;
    // The flag comes before the return code, so an oversized reply is reported by its size and not
    // by the transfer error it ends in.
    if (out.over) {
      why = "reply larger than " + std::to_string(options_.max_body) + " bytes";
    } else if (out.rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "context canceled";
    }
    return Fail(PollFailure(KindError(out.Kind(), "Get \"" + url + "\": " + why)));
  }
  const long status = out.status;
  const std::string& received = out.body;

  if (status < 200 || status > 204) {
    // The peer's trimmed reply text becomes the error's message, under the same code as the other
    // poll failures.
    return Fail(New400Response(kCodeDependencyPoll, std::string(TrimSpace(received))));
  }
  if (status == 204) return std::shared_ptr<const Json>();
  switch (KindOfContent(out.content_type)) {
    case BodyKind::kOther:
      return std::shared_ptr<const Json>();
    case BodyKind::kXml:
      return Fail(PollFailure(Errorf("the dependency list cannot be read from XML")));
    case BodyKind::kJson:
      break;
  }
  // An empty body or a JSON null counts as "no list", a success, while malformed JSON or a
  // top-level array fails the poll.
  if (TrimSpace(received).empty()) return std::shared_ptr<const Json>();
  auto doc = util::ParseJson(received, options_.max_json_depth);
  if (!doc) return Fail(PollFailure(doc.error()));
  if (doc->is_null()) return std::shared_ptr<const Json>();
  if (!doc->is_object()) {
    return Fail(
        PollFailure(Errorf(std::string("json: cannot unmarshal ") + doc->type_name() + " into the dependency list")));
  }
  return std::shared_ptr<const Json>(std::make_shared<const Json>(std::move(*doc)));
}

Result<sql::Client*> SettingStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Result<redis::Client*> SettingStore::Redis() const {
  if (!redis_) return Fail(KindError(ErrorKind::kUnavailable, "Redis未配置"));
  return redis_.get();
}

Result<SettingStore::Page> SettingStore::Query(const Ctx& ctx, std::string_view project,
                                               const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  std::vector<sql::Row> rows;
  auto count = (*db)->FindFilter(ctx, project, kTable, option, sql::Dest(rows, &Model()));
  if (!count) return Fail(count.error());
  Page page;
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& r : rows) {
    entity::Setting row;
    // One row that cannot be converted fails the whole read; no partial page is returned.
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    page.rows.push_back(std::move(row));
  }
  return page;
}

Result<std::shared_ptr<const entity::Setting>> SettingStore::First(const Ctx& ctx, std::string_view project) const {
  constexpr std::chrono::seconds kLifetime{60};
  uint64_t generation = 0;
  {
    std::lock_guard l(kept_mu_);
    auto it = kept_.find(project);
    // A kept null row is a hit as well, so a project without settings is not queried again until
    // the entry expires.
    if (it != kept_.end() && std::chrono::steady_clock::now() < it->second.expires) return it->second.row;
    generation = kept_generation_;
  }
  auto page = Query(ctx, project, sql::QueryOption{});
  if (!page) return Fail(page.error());
  std::shared_ptr<const entity::Setting> row;
  if (!page->rows.empty()) row = std::make_shared<const entity::Setting>(std::move(page->rows.front()));
  std::lock_guard l(kept_mu_);
  // Say the read noted generation 7 and a write moved it to 8 meanwhile: the row may predate that
  // write, so it is returned but not kept. The counter covers all projects, so a drop for another
  // project merely costs one more query later.
  if (generation == kept_generation_) {
    kept_[std::string(project)] = Kept{row, std::chrono::steady_clock::now() + kLifetime};
  }
  return row;
}

void SettingStore::Forget(std::string_view project) const {
  std::lock_guard l(kept_mu_);
  ++kept_generation_;
  if (auto it = kept_.find(project); it != kept_.end()) kept_.erase(it);
}

Status SettingStore::CreateByTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                                entity::Setting* row) const {
  if (row == nullptr) return Fail(NewResponse(400, kCodeNoRow, Json(), ""));
  // The delete below selects rows by a non-empty id; a row stored without one would survive the
  // next replacement.
  if (row->id.empty()) row->id = entity::NewObjectId();
  sql::QueryOption every;
  every.filter = Json{{"id", Json{{"$ne", ""}}}};
  if (auto n = tx.DeleteFilter(ctx, project, kTable, every); !n) return Fail(n.error());
  if (auto n = tx.Create(ctx, project, kTable, sql::Item(row->ToRow(), &Model())); !n) return Fail(n.error());
  Forget(project);
  return Ok();
}

Status SettingStore::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                            entity::Setting& row) const {
  // The given id overrides the row's own, and the caller's object is changed even when the write
  // fails.
  row.id = id;
  auto db = Db();
  if (!db) return Fail(db.error());
  auto n = (*db)->UpdateByID(ctx, project, kTable, Json(id), sql::Item(row.ToRow(), &Model()));
  // Dropped before the result is checked, so a failed write also makes the next First read the
  // database.
  Forget(project);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace core::settings
