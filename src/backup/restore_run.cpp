#include "backup/restore_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_dir.h"
#include "backup/backup_service.h"
#include "backup/catalogue.h"
#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/auth/token_middleware.h"
#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"
#include "oplog/log_service.h"
#include "sql/outage_wait.h"
#include "util/html_text.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::backup {
namespace {

// How deep a module file may nest: its items sit two levels down, and documents deeper than this were never
// accepted by the routes that store them.
constexpr int kModuleMaxDepth = 128;
// The platform's modules are created in batches of this many items.
constexpr size_t kBatch = 50;
// The records of a table are replaced, and created, in calls of at most this many each.
constexpr size_t kReplaceBatch = 2000;
constexpr size_t kCreateBatch = 2000;

// The steps run in the catalogue's restore order (backup/catalogue.h).
using Step = CatalogueEntry;
using RestoreRunKind = RestoreKind;

constexpr const char* kNoSourceText = "该模块的数据来源未构建";

// The longest the run waits, all outages together, for its database to answer again.
constexpr std::chrono::minutes kOutageBudget(5);
constexpr const char* kWaitingText = "数据库连接中断，等待恢复中(已等待{}秒)";
constexpr const char* kWaitedText = "数据库连接中断{}秒后恢复";

template <class T>
Status RestoreStatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

std::string RestoreRunLocalText(const util::Time& t) { return t.Local().Text(); }

// The id of a backup item: its "id" when that is text. Anything else is never matched against existing items.
std::optional<std::string> ItemId(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("id");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(media::OsError("open", path));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = media::OsError("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A module file read element by element: each element of the top array is built alone, handed on and dropped, so
// that a file of a hundred thousand records never lies in memory as one document. Nesting deeper than the limit
// (the top array counting as one level) and anything but an array at the top fail, as a syntax error does.
class ArrayElements {
 public:
  using Sink = std::function<void(Json&&)>;
  ArrayElements(int max_depth, const Sink& sink) : max_depth_(max_depth), sink_(sink) {}

  // The handler interface of the library's SAX parser, under its names.
  // NOLINTBEGIN(readability-identifier-naming)

  bool null() { return Scalar(Json(nullptr)); }
  bool boolean(bool v) { return Scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    if (dom_) return dom_->number_float(v, text);
    return Scalar(Json(v));
  }
  bool string(std::string& v) {
    if (dom_) return dom_->string(v);
    return Scalar(Json(std::move(v)));
  }
  bool binary(Json::binary_t& v) { return dom_ && dom_->binary(v); }
  bool start_object(std::size_t n) { return Open(true, n); }
  bool key(std::string& k) { return dom_ && dom_->key(k); }
  bool end_object() { return Close(true); }
  bool start_array(std::size_t n) { return Open(false, n); }
  bool end_array() { return Close(false); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  // The failure of a parse that stopped.
  [[nodiscard]] Error Failure() const {
    if (too_deep_) return KindError(ErrorKind::kInvalidInput, util::JsonDepthErrorText(max_depth_));
    if (not_array_) return KindError(ErrorKind::kInvalidInput, "json: cannot unmarshal into array");
    return KindError(ErrorKind::kInvalidInput, error_.empty() ? "json: invalid text" : error_);
  }

 private:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  // A scalar inside an element goes to the element; one at the top level of the array is an element itself.
  bool Scalar(Json v) {
    if (depth_ == 0) {
      not_array_ = true;
      return false;
    }
    if (dom_) {
      // The dom parser takes scalars through its own members; a copy through the string member is not needed.
      switch (v.type()) {
        case Json::value_t::null:
          return dom_->null();
        case Json::value_t::boolean:
          return dom_->boolean(v.get<bool>());
        case Json::value_t::number_integer:
          return dom_->number_integer(v.get<Json::number_integer_t>());
        case Json::value_t::number_unsigned:
          return dom_->number_unsigned(v.get<Json::number_unsigned_t>());
        default:
          return false;
      }
    }
    sink_(std::move(v));
    return true;
  }
  bool Open(bool object, std::size_t n) {
    if (depth_ == 0) {
      if (object) {
        not_array_ = true;
        return false;
      }
      depth_ = 1;
      return true;
    }
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (depth_ == 2) {
      element_ = Json();
      dom_ = std::make_unique<Dom>(element_, false);
    }
    return object ? dom_->start_object(n) : dom_->start_array(n);
  }
  bool Close(bool object) {
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    const bool ok = object ? dom_->end_object() : dom_->end_array();
    if (--depth_ == 1) {
      dom_.reset();
      sink_(std::move(element_));
      element_ = Json();
    }
    return ok;
  }

  int max_depth_;
  const Sink& sink_;
  int depth_ = 0;
  Json element_;
  std::unique_ptr<Dom> dom_;
  bool too_deep_ = false;
  bool not_array_ = false;
  std::string error_;
};

// Hands every element of the JSON array `text` to `sink`, in order.
Status ForEachElement(std::string_view text, int max_depth, const ArrayElements::Sink& sink) {
  ArrayElements sax(max_depth, sink);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return Fail(KindError(ErrorKind::kInvalidInput, e.what()));
  }
  if (!ok) return Fail(sax.Failure());
  return Ok();
}

}  // namespace

Result<ImportPara> ImportPara::FromJson(const Json& doc) {
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal into ImportPara"));
  ImportPara p;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into string", key)));
    out = it->get<std::string>();
    return Ok();
  };
  if (auto st = text("id", p.id); !st) return Fail(st.error());
  if (auto st = text("name", p.name); !st) return Fail(st.error());
  if (auto it = doc.find("moduleRules"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("json: cannot unmarshal moduleRules into map"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_number_integer()) return Fail(Errorf(fmt::format("json: cannot unmarshal moduleRules.{} into int", k)));
      p.module_rules[k] = v.get<int64_t>();
    }
  }
  if (auto it = doc.find("item"); it != doc.end() && !it->is_null()) {
    entity::Item item;
    if (auto st = entity::Item::JsonFields().Decode(*it, item); !st) return Fail(st.error());
    p.item = item;
  }
  return p;
}

Result<ImportPara> ImportPara::Parse(std::string_view text) {
  auto doc = util::ParseJson(text);
  if (!doc) return Fail(doc.error());
  return FromJson(*doc);
}

struct RestoreRun::RunArgs {
  std::string project;
  std::string user_id;
  std::string remote_addr;
  std::string id;
  ImportPara para;
  // What the run failed to write, for its end and its closing entry.
  std::shared_ptr<RunOutcome> items = std::make_shared<RunOutcome>();
};

RestoreRun::RestoreRun(RestoreDeps deps) : deps_(std::move(deps)) {}

Result<std::string> RestoreRun::Import(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                       const std::string& remote_addr, const ImportPara& para) const {
  // The restore writes users, roles and settings as the system's own requests: its routes and method are for who
  // may change all of them anyway (the root user and the administrators).
  // Both ids become folders below the backup root: one plain segment each, or nothing is read.
  if (!media::IsPlainSegment(project)) return Fail(Errorf(fmt::format("项目标识[{}]不能作为备份目录", project)));
  if (!media::IsPlainSegment(para.id)) return Fail(Errorf(fmt::format("备份标识[{}]不能作为备份目录", para.id)));
  if (!para.item) return Fail(Errorf(std::string(kNoItemText)));
  if (!deps_.runs) return Fail(Errorf("备份任务控制未配置"));
  auto gate = deps_.runs->TryTake();
  if (!gate) return Fail(Errorf(std::string(kRunBusyText)));

  auto args =
      std::make_shared<RunArgs>(RunArgs{std::string(project), user_id, remote_addr, entity::NewObjectId(), para});
  const std::string start = RestoreRunLocalText(util::Now(deps_.runs->RunClock()));
  auto outcome = std::make_shared<Status>(Ok());
  auto work = [this, args, outcome](RunControl::Run& run) { *outcome = Run(run, *args); };
  auto closing = [this, args, outcome, start](RunControl::Run& run) {
    std::string diff;
    if (!*outcome) {
      log::WithContext(run.ctx()).Error("项目[{}]导入备份失败:{}", args->project, outcome->error().Text());
      diff = fmt::format("{}于{}还原备份[{}]失败，{}", args->user_id, start, args->para.name, outcome->error().Text());
    } else if (!args->items->Clean()) {
      diff = fmt::format("{}于{}还原备份[{}]完成，{}: {}", args->user_id, start, args->para.name, kPartlyWritten,
                         args->items->Text());
    } else {
      diff = fmt::format("{}于{}还原备份[{}]成功！", args->user_id, start, args->para.name);
    }
    if (const std::string skipped = args->items->SkippedText(); !skipped.empty()) {
      diff += fmt::format("{}: {}", kLeftByRule, skipped);
    }
    if (!deps_.log) return;
    entity::LogSchema entry;
    entry.type = std::string(kLogTypeRestore);
    entry.message = std::string(kLogTypeRestore);
    entry.user = std::make_shared<entity::UserSchema>();
    entry.user->id = args->user_id;
    entry.remote_addr = args->remote_addr;
    // The backup's name and the error texts are outside values; the sentence is shown as markup.
    entry.diff = util::EscapeHtml(diff);
    // Under a context of its own: the entry is stored after a stop or the end of the hour too.
    const Ctx own = NewTaskCtx(run.ctx(), std::chrono::seconds(30));
    if (auto st = deps_.log->Create(own, args->project, args->remote_addr, args->user_id, entry); !st) {
      log::WithContext(own).Error("项目[{}]存储备份日志失败:{}", args->project, st.error().Text());
    }
  };
  std::string id = args->id;
  if (auto st = deps_.runs->Launch(std::move(*gate), ctx, id, std::move(work), std::move(closing)); !st) {
    return Fail(st.error());
  }
  return id;
}

namespace {

// A module file, read and checked whole (a JSON array within the depth limit) before anything is written; the
// number of its items beside it.
struct RestoreModuleText {
  std::string text;
  size_t count = 0;
  // Hands the items on one by one.
  void Each(const ArrayElements::Sink& sink) const {
    if (auto st = ForEachElement(text, kModuleMaxDepth, sink); !st) {
      log::Error("读取已检查的备份数据失败:{}", st.error().Text());
    }
  }
  [[nodiscard]] std::vector<Json> All() const {
    std::vector<Json> items;
    items.reserve(count);
    Each([&](Json&& v) { items.push_back(std::move(v)); });
    return items;
  }
};

// The module steps of one restore and what they share: the run's context, records and tally, the wait for a
// database that stops under the run, and the step being restored (named in the wait's reports).
class RestoreModulesPass {
 public:
  RestoreModulesPass(const Ctx& ctx, const RestoreDeps& deps, const std::string& project, const std::string& run_id,
                     ModuleWrite w, std::string mongo, RunRecords& records, RunOutcome& tally)
      : ctx_(ctx),
        lg_(log::WithContext(ctx)),
        deps_(deps),
        project_(project),
        run_id_(run_id),
        w_(std::move(w)),
        mongo_(std::move(mongo)),
        records_(records),
        tally_(tally),
        // The database stopping under the run: a write that failed because it is away waits for it (at most
        // kOutageBudget over the whole run, the wait shown in the task record) and is made again.
        outage_(
            ctx, [this]() -> Status { return RestoreStatusOf(deps_.backups->Get(ctx_, project_, run_id_)); },
            kOutageBudget, [this](int64_t seconds, bool back) { ReportOutage(seconds, back); }) {}
  RestoreModulesPass(const RestoreModulesPass&) = delete;
  RestoreModulesPass& operator=(const RestoreModulesPass&) = delete;

  // The steps whose rule key has a rule, in order, each reporting its progress; the run's end when it is stopped
  // after a step.
  std::optional<Status> Run(RunControl::Run& run, const std::map<std::string, int64_t>& rules) {
    for (const CatalogueEntry* entry : RestoreOrder()) {
      const Step& s = *entry;
      auto rule_it = rules.find(s.rule);
      if (rule_it == rules.end()) continue;
      const int64_t rule = rule_it->second;
      const std::string name = s.label;
      step_name_ = name;
      const ModuleSource* src = Source(s.file);

      switch (s.restore_kind) {
        case RestoreRunKind::kRecords:
          RestoreRecords(s, src, rule);
          break;
        case RestoreRunKind::kTables:
          RestoreTables(s, src, rule, name);
          break;
        case RestoreRunKind::kSetting:
          RestoreSetting(s, src, rule, name);
          break;
        case RestoreRunKind::kPlatform:
          RestorePlatform(s, src, rule, name);
          break;
        case RestoreRunKind::kEach:
        case RestoreRunKind::kSite:
        case RestoreRunKind::kBulkDelete:
          RestoreEach(s, src, rule, name);
          break;
      }
      progress_ = RestoreProgress(s);
      records_.Report(progress_, kStatusOngoing, nullptr, name);
      if (run.ShouldStop()) return records_.Stopped();
    }
    return std::nullopt;
  }

 private:
  // The writes of one module by its rule: one call per item, or, `batched` (the records of a table), the creates and
  // the replaces held and written in calls of up to kCreateBatch and kReplaceBatch. Items of different ids touch
  // different records, so the two calls may go in either order; a second item of one id must meet what the first
  // wrote: everything held is written before it is held.
  class PendingWrites {
   public:
    PendingWrites(RestoreModulesPass& pass, const ModuleSource& src, const ModuleWrite& mw, const std::string& name,
                  bool batched)
        : pass_(pass), src_(src), mw_(mw), name_(name), batched_(batched) {}

    void Create(Json&& v, const std::optional<std::string>& id) {
      if (!batched_) {
        pass_.Create(src_, mw_, v, name_);
        return;
      }
      WaitFor(id);
      if (id) create_ids_.insert(*id);
      creates_.push_back(std::move(v));
      if (creates_.size() >= kCreateBatch) FlushCreates();
    }
    void Replace(Json&& v, const std::string& id) {
      if (!batched_) {
        pass_.Replace(src_, mw_, id, v, name_);
        return;
      }
      WaitFor(id);
      replace_ids_.insert(id);
      replaces_.emplace_back(id, std::move(v));
      if (replaces_.size() >= kReplaceBatch) FlushReplaces();
    }
    void Flush() {
      FlushCreates();
      FlushReplaces();
    }

   private:
    void FlushCreates() {
      if (creates_.empty()) return;
      pass_.CountEach(
          pass_.EachAwaited(
              creates_, [&](const std::vector<Json>& part) { return src_.CreateEach(pass_.ctx_, mw_, part); }, true),
          creates_.size(), "存储", name_);
      creates_.clear();
      create_ids_.clear();
    }
    void FlushReplaces() {
      if (replaces_.empty()) return;
      pass_.CountEach(pass_.EachAwaited(replaces_,
                                        [&](const std::vector<std::pair<std::string, Json>>& part) {
                                          return src_.ReplaceMany(pass_.ctx_, mw_, part);
                                        }),
                      replaces_.size(), "更新", name_);
      replaces_.clear();
      replace_ids_.clear();
    }
    void WaitFor(const std::optional<std::string>& id) {
      if (!id) return;
      if (create_ids_.contains(*id) || replace_ids_.contains(*id)) Flush();
    }

    RestoreModulesPass& pass_;
    const ModuleSource& src_;
    const ModuleWrite& mw_;
    const std::string& name_;
    const bool batched_;
    std::vector<Json> creates_;
    std::vector<std::pair<std::string, Json>> replaces_;
    std::set<std::string> create_ids_, replace_ids_;
  };

  void ReportOutage(int64_t seconds, bool back) {
    if (back) {
      lg_.Warn("项目[{}]还原{}时数据库中断{}秒后恢复，继续还原", project_, step_name_, seconds);
      records_.Note(progress_, "waited", fmt::format(kWaitedText, seconds), step_name_);
    } else {
      lg_.Warn("项目[{}]还原{}时数据库连接中断，已等待{}秒", project_, step_name_, seconds);
      // The task record lives in the database that is away: the wait is announced on the broker beside it.
      const Json waiting{{"waiting", fmt::format(kWaitingText, seconds)}};
      records_.Report(progress_, kStatusOngoing, waiting, step_name_);
      records_.Announce(progress_, waiting);
    }
  }

  template <class F>
  auto Awaited(F&& fn) {
    return outage_.Retrying(fn);
  }
  // A create made once more after one that failed with the database away: that one may have failed after its
  // commit, the answer lost with the connection. The items created are those the project did not hold, so an item
  // of its id met now (the id taken, a duplicate key) is the one the first attempt stored.
  static Status StoredBefore(Status st) {
    if (!st && (st.error().code == kCodeIdTaken || Is(st.error(), ErrorKind::kAlreadyExists))) return Ok();
    return st;
  }
  // A call that wrote several items, its items failed for the database's absence written again once it is back;
  // `creates`: the call creates them (see StoredBefore).
  template <class Items, class Call>
  std::vector<Status> EachAwaited(const Items& items, const Call& call, bool creates = false) {
    std::vector<Status> out = call(items);
    for (;;) {
      std::vector<size_t> again;
      for (size_t i = 0; i < out.size() && i < items.size(); ++i) {
        if (!out[i] && sql::StoreAway(out[i].error())) again.push_back(i);
      }
      if (again.empty() || !outage_.Wait()) return out;
      Items part;
      part.reserve(again.size());
      for (size_t i : again) part.push_back(items[i]);
      std::vector<Status> redone = call(part);
      for (size_t k = 0; k < again.size(); ++k) {
        Status st = k < redone.size() ? redone[k] : Status(Fail(Errorf("写入结果缺失")));
        out[again[k]] = creates ? StoredBefore(std::move(st)) : std::move(st);
      }
    }
  }

  const ModuleSource* Source(const char* file) const {
    auto it = deps_.sources.find(file);
    return it == deps_.sources.end() || !it->second || !it->second->Writable() ? nullptr : it->second.get();
  }
  // The existing ids; a failed query leaves none.
  std::vector<std::string> Existing(const ModuleSource& src, const ModuleWrite& mw, const std::string& name) {
    std::vector<std::string> ids;
    if (auto got = Awaited([&] { return src.Ids(ctx_, mw); }); !got) {
      lg_.Error("项目[{}]查询旧{}数据失败:{}", project_, name, got.error().Text());
    } else {
      ids = std::move(*got);
    }
    return ids;
  }
  // A module file and the number of its items; nothing when it cannot be read or is no such array.
  std::optional<RestoreModuleText> ReadItems(const std::string& file, const std::string& name) {
    const std::string path = media::JoinPath(mongo_, file);
    auto text = ReadWhole(path);
    if (!text) {
      lg_.Error("项目[{}]读取{}数据失败:{}", project_, name, text.error().Text());
      // A backup without the file has nothing of the module to restore; one that cannot be read loses it.
      if (media::Exists(path)) tally_.Lost(name);
      return std::nullopt;
    }
    RestoreModuleText out{std::move(*text), 0};
    if (auto st = ForEachElement(out.text, kModuleMaxDepth, [&](Json&&) { ++out.count; }); !st) {
      lg_.Error("项目[{}]序列化{}数据失败:{}", project_, name, st.error().Text());
      tally_.Lost(name);
      return std::nullopt;
    }
    return out;
  }
  void NoSource(const std::string& name) const {
    lg_.Error("项目[{}]查询旧{}数据失败:{}", project_, name, kNoSourceText);
  }

  // Every write is counted for the run's end: failed beside went through, per module.
  // One write's outcome: went through, left alone by the rule's design, or failed (logged with `verb`).
  void Count(const Status& st, const char* verb, const std::string& name, bool owned = true) {
    if (st) {
      tally_.Done(name);
    } else if (IsSkippedItem(st.error())) {
      lg_.Info("项目[{}]{}{}数据已跳过:{}", project_, verb, name, st.error().Text());
      tally_.Skipped(name, st.error().Text());
    } else {
      lg_.Error("项目[{}]{}{}数据失败:{}", project_, verb, name, st.error().Text());
      tally_.Failed(name, 1, owned);
    }
  }
  // Outcomes of a call that wrote several items, counted one by one; an outcome the source did not answer is a
  // failure.
  void CountEach(const std::vector<Status>& outcomes, size_t n, const char* verb, const std::string& name) {
    for (size_t i = 0; i < n; ++i) {
      Count(i < outcomes.size() ? outcomes[i] : Status(Fail(Errorf("写入结果缺失"))), verb, name);
    }
  }
  void Create(const ModuleSource& src, const ModuleWrite& mw, const Json& v, const std::string& name) {
    bool again = false;
    Count(Awaited([&] {
            Status st = src.Create(ctx_, mw, v);
            if (again) st = StoredBefore(std::move(st));
            again = true;
            return st;
          }),
          "存储", name);
  }
  void Replace(const ModuleSource& src, const ModuleWrite& mw, const std::string& id, const Json& v,
               const std::string& name, bool owned = true) {
    Count(Awaited([&] { return src.Replace(ctx_, mw, id, v); }), "更新", name, owned);
  }
  void Remove(const ModuleSource& src, const ModuleWrite& mw, const std::string& id, const std::string& name,
              bool owned = true) {
    Count(Awaited([&] { return src.Delete(ctx_, mw, id); }), "删除", name, owned);
  }
  void RemoveAll(const ModuleSource& src, const ModuleWrite& mw, const std::vector<std::string>& ids,
                 const std::string& name) {
    const auto n = static_cast<int64_t>(ids.size());
    if (auto st = Awaited([&] { return src.DeleteAll(ctx_, mw, ids); }); !st) {
      lg_.Error("项目[{}]删除{}数据失败:{}", project_, name, st.error().Text());
      tally_.Failed(name, n);
    } else {
      tally_.Done(name, n);
    }
  }
  // The platform's modules: their failures are named, but they are another service's to lose.
  void CreateBatches(const ModuleSource& src, const std::vector<Json>& list, const std::string& name) {
    for (size_t from = 0; from < list.size(); from += kBatch) {
      const size_t to = std::min(list.size(), from + kBatch);
      std::vector<Json> batch(list.begin() + static_cast<std::ptrdiff_t>(from),
                              list.begin() + static_cast<std::ptrdiff_t>(to));
      if (auto st = src.CreateMany(ctx_, w_, batch); !st) {
        lg_.Error("项目[{}]存储{}数据[{}]到[{}]失败:{}", project_, name, from, to, st.error().Text());
        tally_.Failed(name, static_cast<int64_t>(to - from), false);
      } else {
        tally_.Done(name, static_cast<int64_t>(to - from));
      }
    }
  }

  // The rule over one module's items, one call per item (the deletion of all in one call when `bulk_delete`; none
  // under kRenew when `keep_when_empty` and the file is empty); `batched` as for PendingWrites.
  void ApplyEach(const ModuleSource& src, const ModuleWrite& mw, int64_t rule, const std::vector<std::string>& ids,
                 const RestoreModuleText& items, const std::string& name, bool bulk_delete, bool keep_when_empty,
                 bool batched) {
    const std::set<std::string> have(ids.begin(), ids.end());
    PendingWrites writes(*this, src, mw, name, batched);
    if (rule == kRuleReplace) {
      items.Each([&](Json&& v) {
        auto id = ItemId(v);
        if (id && have.contains(*id)) {
          writes.Replace(std::move(v), *id);
        } else {
          writes.Create(std::move(v), id);
        }
      });
    } else if (rule == kRuleAdd) {
      items.Each([&](Json&& v) {
        auto id = ItemId(v);
        if (!id || !have.contains(*id)) writes.Create(std::move(v), id);
      });
    } else if (rule == kRuleRenew) {
      if (!(keep_when_empty && items.count == 0)) {
        if (bulk_delete) {
          if (!ids.empty()) RemoveAll(src, mw, ids, name);
        } else {
          for (const auto& id : ids) Remove(src, mw, id, name);
        }
      }
      items.Each([&](Json&& v) {
        auto id = ItemId(v);
        writes.Create(std::move(v), id);
      });
    }
    writes.Flush();
  }

  // One file per table listed by the tables step; each table's records under the rule, in batches.
  void RestoreRecords(const Step& s, const ModuleSource* src, int64_t rule) {
    for (const auto& t : tables_) {
      const std::string n = fmt::format("{}[{}]", s.label, t);
      ModuleWrite mw = w_;
      mw.table_id = t;
      if (src == nullptr) {
        NoSource(n);
        continue;
      }
      // The table id names the record file: one plain segment, or nothing is asked or read.
      if (!media::IsPlainSegment(t + ".json")) {
        lg_.Error("项目[{}]读取{}数据失败:{}", project_, n, "表标识不能作为文件名: " + t);
        continue;
      }
      const std::vector<std::string> ids = Existing(*src, mw, n);
      auto items = ReadItems(t + ".json", n);
      if (!items) continue;
      ApplyEach(*src, mw, rule, ids, *items, n, true, false, true);
    }
  }
  // The table definitions; their ids are the list of the records step, whatever the rule.
  void RestoreTables(const Step& s, const ModuleSource* src, int64_t rule, const std::string& name) {
    std::vector<std::string> ids;
    if (src == nullptr)
      NoSource(name);
    else
      ids = Existing(*src, w_, name);
    auto items = ReadItems(s.file, name);
    if (!items) return;
    items->Each([&](Json&& v) {
      if (auto id = ItemId(v)) tables_.push_back(*id);
    });
    if (src != nullptr) ApplyEach(*src, w_, rule, ids, *items, name, false, false, false);
  }
  // The settings document: created under every rule (kAdd: unless its id exists), never deleted.
  void RestoreSetting(const Step& s, const ModuleSource* src, int64_t rule, const std::string& name) {
    if (src == nullptr) {
      NoSource(name);
      return;
    }
    const std::vector<std::string> ids = Existing(*src, w_, name);
    auto items = ReadItems(s.file, name);
    if (!items) return;
    if (rule != kRuleReplace && rule != kRuleAdd && rule != kRuleRenew) return;
    const std::set<std::string> have(ids.begin(), ids.end());
    for (const auto& v : items->All()) {
      // The export writes null when it could not read the settings: that is no document to store.
      if (!v.is_object()) {
        lg_.Error("项目[{}]存储{}数据失败:{}", project_, name, "备份中的系统配置为空，保留现有配置");
        continue;
      }
      auto id = ItemId(v);
      if (rule == kRuleAdd && id && have.contains(*id)) continue;
      Create(*src, w_, v, name);
    }
  }
  // A platform module: replaced and deleted one by one, created in batches.
  void RestorePlatform(const Step& s, const ModuleSource* src, int64_t rule, const std::string& name) {
    if (src == nullptr) {
      NoSource(name);
      return;
    }
    const std::vector<std::string> ids = Existing(*src, w_, name);
    auto items = ReadItems(s.file, name);
    if (!items) return;
    const std::set<std::string> have(ids.begin(), ids.end());
    std::vector<Json> uniques;
    std::vector<std::pair<std::string, const Json*>> duplicates;
    const std::vector<Json> all = items->All();
    for (const auto& v : all) {
      auto id = ItemId(v);
      if (id && have.contains(*id))
        duplicates.emplace_back(*id, &v);
      else
        uniques.push_back(v);
    }
    if (rule == kRuleReplace) {
      for (const auto& [id, v] : duplicates) Replace(*src, w_, id, *v, name, false);
      CreateBatches(*src, uniques, name);
    } else if (rule == kRuleAdd) {
      CreateBatches(*src, uniques, name);
    } else if (rule == kRuleRenew) {
      for (const auto& id : ids) Remove(*src, w_, id, name, false);
      CreateBatches(*src, all, name);
    }
  }
  // A module written one call per item (kSite and kBulkDelete as their kinds say).
  void RestoreEach(const Step& s, const ModuleSource* src, int64_t rule, const std::string& name) {
    if (src == nullptr) {
      NoSource(name);
      return;
    }
    const std::vector<std::string> ids = Existing(*src, w_, name);
    auto items = ReadItems(s.file, name);
    if (!items) return;
    ApplyEach(*src, w_, rule, ids, *items, name, s.restore_kind == RestoreRunKind::kBulkDelete,
              s.restore_kind == RestoreRunKind::kSite, false);
  }

  const Ctx& ctx_;
  log::Logger lg_;
  const RestoreDeps& deps_;
  const std::string& project_;
  const std::string& run_id_;
  const ModuleWrite w_;
  const std::string mongo_;
  RunRecords& records_;
  RunOutcome& tally_;
  double progress_ = 0;
  std::string step_name_;
  std::vector<std::string> tables_;  // the table ids of "table.json", in file order
  sql::OutageWait outage_;
};

// The backup's file-server folder (and its media library, when one is configured) copied over the deployment's; the
// run's end when a copy fails.
std::optional<Status> RestoreFileServerFolders(const ExportConf& conf, const std::string& project,
                                               const std::string& dir, RunRecords& records) {
  // Without a file-server folder the copies would land in the process's working folder.
  if (conf.file_server.empty()) {
    return records.Failed("复制备份数据到FileServer错误: 未配置文件服务器目录(FileServer)", 0.29);
  }
  const std::string src = media::JoinPath(dir, "fileServer");
  if (!media::Exists(src)) {
    if (auto mk = media::MakeDirs(src, 0755); !mk) {
      return records.Failed(fmt::format("复制备份数据到FileServer错误: {}", mk.error().Text()), 0.29);
    }
  }
  if (auto cp = Dir(src, media::JoinPath(conf.file_server, project)); !cp) {
    return records.Failed(fmt::format("复制备份数据到FileServer错误: {}", cp.error().Text()), 0.29);
  }
  // Without a media-library path the library is the project's file-server folder, restored above: a copy from
  // the backup folder itself would put the whole backup there.
  if (!conf.media_library_path.empty()) {
    const std::string media_src = media::JoinPath(dir, conf.media_library_path);
    if (!media::Exists(media_src)) {
      if (auto mk = media::MakeDirs(media_src, 0755); !mk) {
        return records.Failed(fmt::format("复制备份数据到mediaLibrary错误: {}", mk.error().Text()), 0.29);
      }
    }
    const std::string media_dst = media::JoinPath(conf.file_server, conf.media_library_path, project);
    if (auto cp = Dir(media_src, media_dst); !cp) {
      return records.Failed(fmt::format("复制备份数据到mediaLibrary错误: {}", cp.error().Text()), 0.29);
    }
  }
  return std::nullopt;
}

// The Html folder serves every project of the deployment: only its operator (the root user of "default")
// replaces it, and only on a deployment whose configuration lets him (App.RestoreHtml); otherwise the entry is
// left out. The run's end when the copy fails.
std::optional<Status> RestoreHtmlFolder(const RestoreDeps& deps, const entity::Item& item, const std::string& project,
                                        const std::string& user_id, const std::string& dir, RunRecords& records,
                                        const log::Logger& lg) {
  const bool operator_run = deps.restore_html && !deps.root_user.empty() && user_id == deps.root_user &&
                            project == auth::kServiceTokenProject;
  if (item.html && !deps.restore_html) {
    lg.Warn("项目[{}]的还原不写部署的网页目录(Html):配置未开启(App.RestoreHtml),已跳过html项", project);
  } else if (item.html && !operator_run) {
    lg.Warn("项目[{}]用户[{}]无权还原部署的网页目录(Html),已跳过html项", project, user_id);
  } else if (item.html) {
    if (deps.conf.html.empty()) return records.Failed("复制HTMl数据到备份目录错误: 未配置网页目录(Html)", 0.3);
    if (auto cp = Dir(media::JoinPath(dir, "html"), deps.conf.html); !cp) {
      return records.Failed(fmt::format("复制HTMl数据到备份目录错误: {}", cp.error().Text()), 0.3);
    }
  }
  return std::nullopt;
}

}  // namespace

Status RestoreRun::Run(RunControl::Run& run, const RunArgs& a) const {
  const Ctx& ctx = run.ctx();
  auto lg = log::WithContext(ctx);
  const std::string& project = a.project;
  // Import refuses a request without its parts.
  const entity::Item item = a.para.item.value_or(entity::Item{});

  entity::Backup row;
  row.id = a.id;
  row.project_id = project;
  row.type = std::string(kBackupTypeImport);
  row.name = a.para.name;
  row.status = "running";
  row.create_time = util::Now(deps_.runs->RunClock());
  {
    auto text = entity::EncodeJson(entity::Item::JsonFields().Encode(item));
    if (!text) return Fail(Errorf(fmt::format("序列化备份配置项错误: {}", text.error().Text())));
    row.item = *text;
  }
  RunRecords records(ctx, *deps_.backups, *deps_.progress, std::move(row), deps_.runs->RunClock());
  if (auto st = records.Open(*deps_.tasks, kTypeRestore, a.user_id, "存导入日志到数据库错误"); !st)
    return Fail(st.error());

  const std::string dir = BackupDir(deps_.conf.backup_root, project, a.para.id);
  RunOutcome& tally = *a.items;

  if (item.mongodb) {
    ModuleWrite w;
    w.project = project;
    w.user_id = a.user_id;
    w.remote_addr = a.remote_addr;
    RestoreModulesPass pass(ctx, deps_, project, a.id, std::move(w), media::JoinPath(dir, "mongo"), records, tally);
    if (auto end = pass.Run(run, a.para.module_rules)) return *end;
  }
  if (item.file_server) {
    if (auto end = RestoreFileServerFolders(deps_.conf, project, dir, records)) return *end;
  }
  if (auto end = RestoreHtmlFolder(deps_, item, project, a.user_id, dir, records, lg)) return *end;

  return records.Ended(kRestoreFinished, kRestoreLostModule, dir, tally);
}

}  // namespace core::backup
