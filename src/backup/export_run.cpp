#include "backup/export_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_dir.h"
#include "backup/backup_service.h"
#include "backup/catalogue.h"
#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "media/fs_util.h"
#include "media/path_rules.h"
#include "oplog/log_service.h"
#include "util/html_text.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::backup {
namespace {

constexpr int64_t kPage = 1000;
constexpr uint64_t kDefaultMaxFreeGB = 10;

// Files copied at once by one folder copy: a share of the pool, at most four (a copy through the page cache gains
// little beyond that, and the pool serves the rest of the process meanwhile).
size_t CopyWorkers(const task::Pool* pool) {
  if (pool == nullptr) return 1;
  return std::clamp<size_t>(pool->Workers() / 3, 1, 4);
}

// The module files of "mongo" are written in the catalogue's export order (backup/catalogue.h).
using ModuleFile = CatalogueEntry;
using Kind = ExportKind;

std::string LocalText(const util::Time& t) { return t.Local().Text(); }

// A module file written page by page as one JSON array into a hidden file of the folder, which takes its name only
// when the module is complete: a module that fails half way leaves no file at all.
class ArrayFile {
 public:
  ArrayFile(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  ArrayFile(const ArrayFile&) = delete;
  ArrayFile& operator=(const ArrayFile&) = delete;
  ~ArrayFile() { Abandon(); }

  Status Open() {
    tmp_ = media::JoinPath(dir_, "." + name_ + ".part");
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail(media::OsError("open", tmp_));
    return Put("[");
  }
  // Appends the elements; an element that cannot be encoded fails the file.
  Status Append(const std::vector<Json>& items) {
    std::string out;
    for (const auto& v : items) {
      auto text = entity::EncodeJson(v);
      if (!text) return Fail(text.error());
      if (!first_) out += ',';
      first_ = false;
      out += *text;
      if (out.size() >= (1 << 20)) {
        if (auto st = Put(out); !st) return st;
        out.clear();
      }
    }
    return Put(out);
  }
  Status Commit() {
    if (auto st = Put("]"); !st) return st;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(media::OsError("close", tmp_));
    const std::string dest = media::JoinPath(dir_, name_);
    if (::rename(tmp_.c_str(), dest.c_str()) != 0) return Fail(media::OsError("rename", dest));
    tmp_.clear();
    return Ok();
  }
  void Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
  }

 private:
  Status Put(std::string_view text) {
    if (text.empty()) return Ok();
    return media::WriteAll(fd_, text);
  }
  std::string dir_, name_, tmp_;
  int fd_ = -1;
  bool first_ = true;
};

// One folder copy of the run: its source, its destination and the beginnings of its two failure texts (a missing
// source that could not be made, and the copy's own failure). Without `missing_text` a missing source is not made
// and its copy fails.
struct FolderCopy {
  std::string src, dst;
  std::string missing_text;
  std::string copy_text;
};

// The run's folder copies in the run's order. The leading ones may start beside the module files (Start): a task of
// the pool copies them one after another until one fails or finds its source missing. The run takes their outcomes
// in its own order (Take), doing itself what the task did not do (it never waits for a task that has not started).
// What the task copied for a step the run never took is removed again when the run ends early, so a stopped run
// leaves the backup folder as it would be had the copies waited for the module files.
class FolderCopies {
 public:
  FolderCopies(std::vector<FolderCopy> steps, task::Pool* pool, size_t workers)
      : pool_(pool), workers_(workers), state_(std::make_shared<State>(std::move(steps))) {}
  FolderCopies(const FolderCopies&) = delete;
  FolderCopies& operator=(const FolderCopies&) = delete;
  ~FolderCopies() { Abandon(); }

  // Starts the first `early` steps on the pool; without a pool, or with a pool that refuses, the run copies them in
  // their turn.
  void Start(size_t early) {
    early = std::min(early, state_->steps.size());
    if (pool_ == nullptr || early == 0) return;
    auto state = state_;
    CopyOptions opts = Options();
    opts.stop = [state] { return state->abandon.load(); };
    (void)pool_->Submit(Ctx{}, [state, early, opts](const Ctx&) {
      {
        std::lock_guard lk(state->mu);
        if (state->phase != Phase::kIdle) return;
        state->phase = Phase::kRunning;
      }
      const auto& steps = state->steps;
      for (size_t i = 0; i < early && !state->abandon.load(); ++i) {
        struct stat st {};
        if (::stat(steps[i].src.c_str(), &st) != 0) break;  // made (or refused) by the run in its turn
        if (::stat(steps[i].dst.c_str(), &st) != 0) state->made[i] = true;
        std::string failed = Copy(steps[i], opts, false);
        if (state->abandon.load()) break;
        state->failures[i] = std::move(failed);
        state->done = i + 1;
        if (!state->failures[i].empty()) break;
      }
      std::lock_guard lk(state->mu);
      state->phase = Phase::kDone;
      state->cv.notify_all();
    });
  }

  // The failure text of step `i` (empty: copied), copying it now when the task did not.
  std::string Take(size_t i) {
    State& s = *state_;
    {
      std::unique_lock lk(s.mu);
      if (s.phase == Phase::kIdle) s.phase = Phase::kClaimed;
      s.cv.wait(lk, [&] { return s.phase != Phase::kRunning; });
    }
    s.made[i] = false;
    if (i < s.done) return s.failures[i];
    return Copy(s.steps[i], Options(), true);
  }

  // Ends the task (between two files) and removes what it made for the steps not taken.
  void Abandon() {
    State& s = *state_;
    s.abandon.store(true);
    {
      std::unique_lock lk(s.mu);
      if (s.phase == Phase::kIdle) s.phase = Phase::kClaimed;
      s.cv.wait(lk, [&] { return s.phase != Phase::kRunning; });
    }
    for (size_t i = 0; i < s.steps.size(); ++i) {
      if (!s.made[i]) continue;
      s.made[i] = false;
      std::error_code ec;
      std::filesystem::remove_all(s.steps[i].dst, ec);
      if (ec) log::Error("删除备份目录[{}]失败:{}", s.steps[i].dst, ec.message());
    }
  }

 private:
  enum class Phase { kIdle, kRunning, kDone, kClaimed };
  struct State {
    explicit State(std::vector<FolderCopy> s)
        : steps(std::move(s)), failures(steps.size()), made(steps.size(), false) {}
    const std::vector<FolderCopy> steps;
    std::mutex mu;
    std::condition_variable cv;
    Phase phase = Phase::kIdle;  // under mu
    // Written by the task while running, read by the run once it is not.
    size_t done = 0;
    std::vector<std::string> failures;
    std::vector<bool> made;  // the destination did not exist before the task copied into it
    std::atomic<bool> abandon{false};
  };

  CopyOptions Options() const {
    CopyOptions o;
    o.pool = pool_;
    o.workers = workers_;
    return o;
  }
  // One step: its source (made when missing and allowed), then the copy. The failure text, empty on success.
  static std::string Copy(const FolderCopy& c, const CopyOptions& opts, bool make_missing) {
    struct stat st {};
    if (make_missing && !c.missing_text.empty() && ::stat(c.src.c_str(), &st) != 0) {
      if (auto mk = media::MakeDirs(c.src, 0755); !mk) return c.missing_text + mk.error().Text();
    }
    if (auto cp = Dir(c.src, c.dst, opts); !cp) return c.copy_text + cp.error().Text();
    return {};
  }

  task::Pool* pool_;
  size_t workers_;
  std::shared_ptr<State> state_;
};

std::vector<std::string> TextList(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

Result<ExportPara> ExportPara::Parse(std::string_view text) {
  auto doc = util::ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal into ExportPara"));
  ExportPara p;
  if (auto it = doc->find("name"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Errorf("json: cannot unmarshal name into string"));
    p.name = it->get<std::string>();
  }
  if (auto it = doc->find("item"); it != doc->end() && !it->is_null()) {
    entity::Item item;
    if (auto st = entity::Item::JsonFields().Decode(*it, item); !st) return Fail(st.error());
    p.item = item;
  }
  return p;
}

struct ExportRun::RunArgs {
  std::string project;
  std::string user_id;
  std::string token;
  std::string id;
  ExportPara para;
  // What the run failed to write, for its end and its closing entry.
  std::shared_ptr<RunOutcome> items = std::make_shared<RunOutcome>();
};

ExportRun::ExportRun(ExportDeps deps) : deps_(std::move(deps)), max_free_gb_(deps_.conf.max_free_gb) {}

Result<std::string> ExportRun::Export(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const std::string& remote_addr, const std::string& token,
                                      const ExportPara& para) const {
  // The project id becomes a folder of the backup root: one plain segment or nothing is made.
  if (!media::IsPlainSegment(project)) return Fail(Errorf(fmt::format("项目标识[{}]不能作为备份目录", project)));
  const std::string& root = deps_.conf.backup_root;
  if (root.empty()) return Fail(Errorf("创建备份目录失败:未配置备份目录"));
  if (auto st = media::MakeDirs(root, 0755); !st) return Fail(Errorf(fmt::format("创建备份目录失败:{}", st.error().Text())));
  struct statvfs fs {};
  if (::statvfs(root.c_str(), &fs) != 0) {
    return Fail(Errorf(fmt::format("获取磁盘空间大小失败:{}", media::OsError("statvfs", root).Text())));
  }
  uint64_t expected = 0;
  max_free_gb_.compare_exchange_strong(expected, kDefaultMaxFreeGB);
  const uint64_t need = max_free_gb_.load();
  const double available = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  if (available < static_cast<double>(need) * (1ull << 30)) {
    return Fail(Errorf(fmt::format("磁盘剩余可用空间[{:.2f}GB]低于配置的最大空间[{}GB]，不会备份！",
                                   available / (1ull << 30), need)));
  }
  if (!deps_.runs) return Fail(Errorf("备份任务控制未配置"));
  auto gate = deps_.runs->TryTake();
  if (!gate) return Fail(Errorf(std::string(kRunBusyText)));

  auto args = std::make_shared<RunArgs>(RunArgs{std::string(project), user_id, token, entity::NewObjectId(), para});
  const std::string start = LocalText(util::Now(deps_.runs->RunClock()));
  auto outcome = std::make_shared<Status>(Ok());
  auto work = [this, args, outcome](RunControl::Run& run) { *outcome = Run(run, *args); };
  auto closing = [this, args, outcome, remote_addr, start](RunControl::Run& run) {
    std::string diff;
    if (!*outcome) {
      log::WithContext(run.ctx()).Error("项目[{}]备份失败:{}", args->project, outcome->error().Text());
      diff = fmt::format("{}于{}备份[{}]失败，{}", args->user_id, start, args->para.name, outcome->error().Text());
    } else if (!args->items->Clean()) {
      diff = fmt::format("{}于{}备份[{}]完成，{}: {}", args->user_id, start, args->para.name, kPartlyWritten,
                         args->items->Text());
    } else {
      diff = fmt::format("{}于{}备份[{}]成功！", args->user_id, start, args->para.name);
    }
    if (!deps_.log) return;
    entity::LogSchema entry;
    entry.type = std::string(kLogTypeBackup);
    entry.message = std::string(kLogTypeBackup);
    entry.user = std::make_shared<entity::UserSchema>();
    entry.user->id = args->user_id;
    entry.remote_addr = remote_addr;
    // The backup's name and the error texts are outside values; the sentence is shown as markup.
    entry.diff = util::EscapeHtml(diff);
    // Under a context of its own: the entry is stored after a stop or the end of the hour too.
    const Ctx own = NewTaskCtx(run.ctx(), std::chrono::seconds(30));
    if (auto st = deps_.log->Create(own, args->project, remote_addr, args->user_id, entry); !st) {
      log::WithContext(own).Error("项目[{}]存储备份日志失败:{}", args->project, st.error().Text());
    } else {
      log::WithContext(own).Info("项目[{}]存储备份日志成功", args->project);
    }
  };
  const std::string id = args->id;
  if (auto st = deps_.runs->Launch(std::move(*gate), ctx, id, std::move(work), std::move(closing)); !st) {
    return Fail(st.error());
  }
  return id;
}

namespace {

// The module files of one export, written into the backup's "mongo" folder in the catalogue's export order, and what
// their steps share: the run's context, records and tally, and the tables listed by the tables step for the steps of
// their records.
class ExportModulesPass {
 public:
  ExportModulesPass(const Ctx& ctx, const ModuleSources& sources, const std::string& project, ModuleQuery base,
                    std::string mongo, RunRecords& records, RunOutcome& tally)
      : ctx_(ctx),
        lg_(log::WithContext(ctx)),
        sources_(sources),
        project_(project),
        base_(std::move(base)),
        mongo_(std::move(mongo)),
        records_(records),
        tally_(tally) {}

  // Every module file, each reporting its progress; the run's end when it is stopped after one.
  std::optional<Status> Run(RunControl::Run& run) {
    for (const CatalogueEntry* entry : ExportOrder()) {
      const ModuleFile& m = *entry;
      const ModuleSource* src = Source(m.file);
      switch (m.export_kind) {
        case Kind::kPaged:
          // The platform's services keep no times of their own items here.
          WriteModuleFile(src, base_, m.file, m.label, "", m.stamped);
          break;
        case Kind::kSetting:
          WriteSetting(m, src);
          break;
        case Kind::kTables:
          WriteTables(m, src);
          break;
        case Kind::kTableRecords:
          WriteTableRecords(m, src);
          break;
        case Kind::kRecords:
          WriteRecords(m, src);
          break;
      }
      records_.Report(ExportProgress(m), kStatusOngoing, nullptr, m.label);
      if (run.ShouldStop()) return records_.Stopped();
    }
    return std::nullopt;
  }

 private:
  const ModuleSource* Source(const char* file) const {
    auto it = sources_.find(file);
    return it == sources_.end() || !it->second ? nullptr : it->second.get();
  }

  // Pages a module into `sink` by the paging rule: one query of a thousand with the count, then the further pages.
  // Whether every page was read.
  bool PageAll(const ModuleSource& src, ModuleQuery q, const std::string& name, const std::string& label,
               const std::function<Status(const std::vector<Json>&)>& sink) {
    q.limit = kPage;
    q.skip = 0;
    q.with_count = true;
    auto first = src.List(ctx_, q);
    if (!first) {
      if (label.empty())
        lg_.Error("项目[{}]查询{}数据失败:{}", project_, name, first.error().Text());
      else
        lg_.Error("项目[{}]查询{}数据[{}]失败:{}", project_, name, label, first.error().Text());
      return false;
    }
    const int64_t total = first->total;
    if (label.empty())
      lg_.Debug("{}数据总数:{}", name, total);
    else
      lg_.Debug("{}数据[{}]总数:{}", name, label, total);
    int64_t got = static_cast<int64_t>(first->items.size());
    if (auto st = sink(first->items); !st) return false;
    // The further pages go without the count and, where the source marks its pages, continue after the last item
    // read: a page read by position has the database order every item before it again.
    q.with_count = false;
    q.after = std::move(first->last);
    if (total > kPage && !PageRest(src, q, name, label, total, got, sink)) return false;
    if (label.empty())
      lg_.Debug("查询到的{}数据总数:{}", name, got);
    else
      lg_.Debug("查询到的{}[{}]数据总数:{}", name, label, got);
    return true;
  }
  // The pages after the first of a module of `total` items, their items counted into `got`.
  bool PageRest(const ModuleSource& src, ModuleQuery& q, const std::string& name, const std::string& label,
                int64_t total, int64_t& got, const std::function<Status(const std::vector<Json>&)>& sink) {
    const int64_t q_pages = total / kPage;
    const int64_t r = total % kPage;
    std::vector<int64_t> skips;
    for (int64_t i = 1; i < q_pages; ++i) skips.push_back(i * kPage);
    if (r > 0) skips.push_back(q_pages * kPage);
    for (int64_t skip : skips) {
      q.skip = skip;
      auto page = src.List(ctx_, q);
      if (!page) {
        const int64_t upto = skip + kPage > total ? total : skip + kPage;
        if (label.empty()) {
          lg_.Error("项目[{}]查询{}数据[{}]到[{}]失败:{}", project_, name, skip, upto, page.error().Text());
        } else {
          lg_.Error("项目[{}]查询{}[{}]数据[{}]到[{}]失败:{}", project_, name, label, skip, upto, page.error().Text());
        }
        return false;
      }
      got += static_cast<int64_t>(page->items.size());
      if (auto st = sink(page->items); !st) return false;
      q.after = std::move(page->last);
    }
    return true;
  }

  // One module file from one source: complete, or (on any failure) none.
  void WriteModuleFile(const ModuleSource* src, const ModuleQuery& q, const std::string& file, const std::string& name,
                       const std::string& label, bool owned) {
    if (src == nullptr) {
      lg_.Error("项目[{}]查询{}数据失败:{}", project_, name, "该模块的数据来源未构建");
      return;
    }
    // A module without its file is lost to the backup.
    const std::string module = label.empty() ? name : fmt::format("{}[{}]", name, label);
    ArrayFile f(mongo_, file);
    if (auto st = f.Open(); !st) {
      lg_.Error("项目[{}]保存{}数据失败:{}", project_, name, st.error().Text());
      tally_.Lost(module, owned);
      return;
    }
    Status written = Ok();
    bool read = PageAll(*src, q, name, label, [&](const std::vector<Json>& items) {
      written = f.Append(items);
      return written;
    });
    if (!written) {
      lg_.Error("项目[{}]序列化{}数据失败:{}", project_, name, written.error().Text());
      tally_.Lost(module, owned);
      return;
    }
    if (!read) {
      tally_.Lost(module, owned);
      return;
    }
    if (auto st = f.Commit(); !st) {
      lg_.Error("项目[{}]保存{}数据失败:{}", project_, name, st.error().Text());
      tally_.Lost(module, owned);
    }
  }

  // The one settings document (null when it could not be read).
  void WriteSetting(const ModuleFile& m, const ModuleSource* src) {
    Json doc = nullptr;
    if (src == nullptr) {
      lg_.Error("项目[{}]查询{}数据失败:{}", project_, m.label, "该模块的数据来源未构建");
    } else if (auto page = src->List(ctx_, base_); !page) {
      lg_.Error("项目[{}]查询{}数据失败:{}", project_, m.label, page.error().Text());
      tally_.Lost(m.label);
    } else if (!page->items.empty()) {
      doc = page->items.front();
    }
    lg_.Debug("查询到的{}数据总数:{}", m.label, 1);
    ArrayFile f(mongo_, m.file);
    Status st = f.Open();
    if (st) {
      st = f.Append({doc});
      if (!st) lg_.Error("项目[{}]序列化{}数据失败:{}", project_, m.label, st.error().Text());
    }
    if (st) st = f.Commit();
    if (!st) {
      lg_.Error("项目[{}]保存{}数据失败:{}", project_, m.label, st.error().Text());
      tally_.Lost(m.label);
    }
  }

  // The table definitions, each read whole; the listing is kept for the steps of the records, and the ids and titles
  // go on the backup row.
  void WriteTables(const ModuleFile& m, const ModuleSource* src) {
    std::vector<Json> answers;
    bool listed = false;
    if (src == nullptr) {
      lg_.Error("项目[{}]查询{}数据失败:{}", project_, m.label, "该模块的数据来源未构建");
    } else {
      listed = PageAll(*src, base_, m.label, "", [&](const std::vector<Json>& items) {
        for (const auto& t : items) tables_.push_back(t);
        return Ok();
      });
      if (!listed) {
        tables_.clear();
        tally_.Lost(m.label);
      }
    }
    tables_listed_ = listed;
    std::vector<std::string> ids, titles;
    for (const auto& t : tables_) {
      ids.push_back(t.value("id", ""));
      titles.push_back(t.value("title", ""));
      auto got = src->Get(ctx_, base_, ids.back());
      if (!got) {
        lg_.Error("项目[{}]根据tableId[{}]获取{}数据失败:{}", project_, ids.back(), m.label, got.error().Text());
        tally_.Failed(m.label);
        continue;
      }
      tally_.Done(m.label);
      answers.push_back(std::move(*got));
    }
    bool written = false;
    if (listed) {
      ArrayFile f(mongo_, m.file);
      Status st = f.Open();
      if (st) st = f.Append(answers);
      if (st) st = f.Commit();
      if (!st) {
        lg_.Error("项目[{}]保存{}数据失败:{}", project_, m.label, st.error().Text());
        tally_.Lost(m.label);
      }
      written = st.has_value();
    }
    if (written && !ids.empty() && !titles.empty()) {
      records_.row().log = "保存tableIds和tableTitles";
      records_.row().table_ids = util::JsonEncode(Json(ids));
      records_.row().table_titles = util::JsonEncode(Json(titles));
      if (auto st = records_.Write(ctx_); !st) {
        lg_.Error("更新[{}]日志到数据库错误: {}", "保存tableIds和tableTitles", st.error().Text());
      }
    }
  }

  // The asset records of every listed table, in one file.
  void WriteTableRecords(const ModuleFile& m, const ModuleSource* src) {
    if (src == nullptr || !tables_listed_) {
      lg_.Error("项目[{}]查询{}数据失败:{}", project_, m.label,
                src == nullptr ? "该模块的数据来源未构建" : "表配置数据未能读取");
      return;
    }
    ArrayFile f(mongo_, m.file);
    Status written = f.Open();
    bool read = true;
    for (const auto& t : tables_) {
      if (!written || !read) break;
      ModuleQuery q = base_;
      q.table_id = t.value("id", "");
      q.columns = TextList(t.value("function", Json()));
      read = PageAll(*src, q, m.label, "", [&](const std::vector<Json>& items) {
        written = f.Append(items);
        return written;
      });
    }
    if (written && read) written = f.Commit();
    if (!written) lg_.Error("项目[{}]保存{}数据失败:{}", project_, m.label, written.error().Text());
    if (!written || !read) tally_.Lost(m.label);
  }

  // One file per listed table, "<table id>.json", with the table's projected columns and its schema's properties.
  void WriteRecords(const ModuleFile& m, const ModuleSource* src) {
    for (const auto& t : tables_) {
      ModuleQuery q = base_;
      q.table_id = t.value("id", "");
      q.columns = TextList(t.value("function", Json()));
      if (auto s = t.find("schema"); s != t.end() && s->is_object()) {
        if (auto p = s->find("properties"); p != s->end() && p->is_object()) {
          for (const auto& [k, _] : p->items()) q.columns.push_back(k);
        }
      }
      if (!media::IsPlainSegment(q.table_id + ".json")) {
        lg_.Error("项目[{}]保存{}数据失败:{}", project_, m.label, "表标识不能作为文件名: " + q.table_id);
        continue;
      }
      WriteModuleFile(src, q, q.table_id + ".json", m.label, q.table_id, true);
    }
  }

  const Ctx& ctx_;
  log::Logger lg_;
  const ModuleSources& sources_;
  const std::string& project_;
  const ModuleQuery base_;
  const std::string mongo_;
  RunRecords& records_;
  RunOutcome& tally_;
  std::vector<Json> tables_;    // the listed tables, with their projected columns
  bool tables_listed_ = false;  // a failed listing leaves the table modules without files, never with "[]"
};

// The folder copies, in their order: the project's file-server folder and its media library, then the web pages;
// `file_server_steps` is the number of the first two.
std::vector<FolderCopy> ExportFolderCopies(const ExportConf& conf, const entity::Item& item, const std::string& project,
                                           const std::string& dir, size_t& file_server_steps) {
  std::vector<FolderCopy> steps;
  if (item.file_server && !conf.file_server.empty()) {
    // (Without a file-server folder the copies would be made of, and in, the process's working folder: refused in
    // their turn.)
    const std::string src = media::JoinPath(conf.file_server, project);
    steps.push_back(FolderCopy{src, media::JoinPath(dir, "fileServer"),
                               "原fileServer目录不存在，手动创建错误: ", "复制FileServer数据到备份目录错误: "});
    const std::string media_src = media::JoinPath(conf.file_server, conf.media_library_path, project);
    // Without a media-library path the library is the project's file-server folder, copied above: a second copy
    // would go into the top of the backup folder itself.
    if (media_src != src) {
      steps.push_back(FolderCopy{media_src, media::JoinPath(dir, conf.media_library_path),
                                 "原mediaLibrary目录不存在，手动创建错误: ", "复制mediaLibrary数据到备份目录错误: "});
    }
  }
  file_server_steps = steps.size();
  if (item.html) {
    steps.push_back(FolderCopy{conf.html, media::JoinPath(dir, "html"), "", "复制HTML数据到备份目录错误: "});
  }
  return steps;
}

// How many of the leading copies may start beside the module files: those whose destinations lie apart from
// "mongo" inside the backup folder (a media-library path could name anything).
size_t EarlyFolderCopies(const std::string& dir, const std::vector<FolderCopy>& steps) {
  const std::string mongo = media::JoinPath(dir, "mongo");
  size_t early = 0;
  while (early < steps.size() && media::IsStrictlyWithin(dir, steps[early].dst) &&
         !media::IsWithin(mongo, steps[early].dst) && !media::IsWithin(steps[early].dst, mongo)) {
    ++early;
  }
  return early;
}

}  // namespace

Status ExportRun::Run(RunControl::Run& run, const RunArgs& a) const {
  const Ctx& ctx = run.ctx();
  auto lg = log::WithContext(ctx);
  const std::string& project = a.project;

  entity::Backup row;
  row.id = a.id;
  row.project_id = project;
  row.type = std::string(kBackupTypeExport);
  row.name = a.para.name;
  row.status = "running";
  row.create_time = util::Now(deps_.runs->RunClock());
  {
    Json item = a.para.item ? entity::Item::JsonFields().Encode(*a.para.item) : Json(nullptr);
    auto text = entity::EncodeJson(item);
    if (!text) return Fail(Errorf(fmt::format("序列化备份配置项错误: {}", text.error().Text())));
    row.item = *text;
  }
  RunRecords records(ctx, *deps_.backups, *deps_.progress, std::move(row), deps_.runs->RunClock());
  if (auto st = records.Open(*deps_.tasks, kTypeBackup, a.user_id, "存导出日志到数据库错误"); !st)
    return Fail(st.error());

  if (!a.para.item) return records.Failed("备份项目不能为空！", 0.01);
  const entity::Item& item = *a.para.item;
  RunOutcome& tally = *a.items;
  const std::string dir = BackupDir(deps_.conf.backup_root, project, a.id);
  lg.Info("backupPath:{}", dir);
  if (auto st = media::MakeDirs(dir, 0755); !st)
    return records.Failed(fmt::format("创建备份目录错误: {}", st.error().Text()), 0.02);
  auto remove_dir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) lg.Error("删除备份目录[{}]失败:{}", dir, ec.message());
  };

  // The folder copies need nothing of the module files, so with the module files to write they start beside them.
  size_t file_server_steps = 0;
  const std::vector<FolderCopy> steps = ExportFolderCopies(deps_.conf, item, project, dir, file_server_steps);
  task::Pool* pool = deps_.runs ? deps_.runs->pool() : nullptr;
  FolderCopies copies(steps, pool, CopyWorkers(pool));
  if (item.mongodb && !(item.file_server && deps_.conf.file_server.empty())) {
    copies.Start(EarlyFolderCopies(dir, steps));
  }

  if (item.mongodb) {
    // The module files hold password hashes and secrets: only the process's user reads them.
    const std::string mongo = media::JoinPath(dir, "mongo");
    if (::mkdir(mongo.c_str(), 0700) != 0 && errno != EEXIST) lg.Error("{}", media::OsError("mkdir", mongo).Text());
    ModuleQuery base;
    base.project = project;
    base.user_id = a.user_id;
    base.token = a.token;
    ExportModulesPass pass(ctx, deps_.sources, project, std::move(base), mongo, records, tally);
    if (auto end = pass.Run(run)) return *end;
  }

  if (item.file_server) {
    if (deps_.conf.file_server.empty()) {
      remove_dir();
      return records.Failed("复制FileServer数据到备份目录错误: 未配置文件服务器目录(FileServer)", 0.29);
    }
    for (size_t i = 0; i < file_server_steps; ++i) {
      if (auto failed = copies.Take(i); !failed.empty()) {
        remove_dir();
        return records.Failed(failed, 0.29);
      }
    }
    records.Report(0.3, kStatusOngoing, nullptr, "");
    if (run.ShouldStop()) return records.Stopped();
  }

  if (item.html) {
    if (auto failed = copies.Take(file_server_steps); !failed.empty()) {
      remove_dir();
      return records.Failed(failed, 0.31);
    }
    records.Report(0.32, kStatusOngoing, nullptr, "");
    if (run.ShouldStop()) return records.Stopped();
  }

  // A backup that lost a module ends "fail" but keeps what it wrote: the folder is what a retry would compare.
  if (auto st = records.Ended(kBackupFinished, kBackupLostModule, dir, tally); !st) {
    if (tally.Clean()) remove_dir();
    return st;
  }
  return Ok();
}

Status RunRecords::Ended(std::string_view text, std::string_view lost_text, const std::string& path,
                         const RunOutcome& outcome) {
  const std::string skipped = outcome.SkippedText();
  const std::string skip_note = skipped.empty() ? "" : fmt::format("{}: {}", kLeftByRule, skipped);
  if (outcome.Clean() && skipped.empty()) return Finished(text, path);
  const bool clean = outcome.Clean();
  const bool lost = !clean && outcome.AnyModuleLost();
  std::string m;
  if (clean) {
    m = fmt::format("{}{}", text, skip_note);
  } else {
    const std::string failed = outcome.Text();
    m = lost ? fmt::format("{}: {}", lost_text, failed) : fmt::format("{}{}: {}", text, kPartlyWritten, failed);
    if (!skip_note.empty()) m += "; " + skip_note;
  }
  row_.log = m;
  row_.status = lost ? "fail" : "succeed";
  row_.path = path;
  if (auto st = WriteEnd(); !st) {
    return Fail(Errorf(fmt::format("更新[{}]日志到数据库错误: {}", m, st.error().Text())));
  }
  Json content = lost ? Json{{"error", m}} : Json{{"finish", std::string(text)}};
  if (!clean) content["failed"] = outcome.ToJson();
  if (!skipped.empty()) content["skipped"] = skipped;
  if (lost) {
    Report(1, kStatusFail, std::move(content), "");
    return Fail(Errorf(m));
  }
  Report(1, kStatusFinish, std::move(content), "");
  return Ok();
}

Status RunRecords::Open(const TaskManagerService& tasks, std::string_view task_type, const std::string& user_id,
                        std::string_view row_error) {
  const std::string& project = row_.project_id;
  if (auto st = backups_.Insert(ctx_, project, row_); !st) {
    return Fail(Errorf(fmt::format("{}: {}", row_error, st.error().Text())));
  }
  beat_ = std::make_unique<RunHeartbeat>(backups_, project, row_.id, clock_);
  entity::TaskManagerSchema task;
  task.id = row_.id;
  task.mark = row_.id;
  task.type = std::string(task_type);
  task.start_time = LocalText(util::Now(clock_));
  task.status = std::string(kStatusOngoing);
  task.creator = std::make_shared<entity::UserSchema>();
  task.creator->id = user_id;
  task.progress = 0;
  if (auto st = tasks.Create(ctx_, project, task); !st) {
    return Fail(Errorf(fmt::format("创建{}后台任务错误: {}", task_type, st.error().Text())));
  }
  return Ok();
}

void RunRecords::Report(double p, std::string_view status, Json content, std::string_view what) const {
  entity::TaskManagerSchema t;
  t.status = std::string(status);
  t.progress = p;
  if (!content.is_null()) {
    // The record's content is replaced whole: what the run noted on the way goes along, or the end would drop it.
    if (content.is_object()) {
      for (const auto& [k, v] : notes_.items()) {
        if (!content.contains(k)) content[k] = v;
      }
    }
    t.content = std::move(content);
  }
  if (auto st = progress_.UpdateProgress(ctx_, row_.project_id, row_.id, t); !st) {
    auto lg = log::WithContext(ctx_);
    if (what.empty()) lg.Error("更新备份数据进度失败:{}", st.error().Text());
    else lg.Error("更新备份数据[{}]进度失败:{}", what, st.error().Text());
  }
}

void RunRecords::Note(double p, const std::string& key, const std::string& text, std::string_view what) {
  auto it = notes_.find(key);
  if (it == notes_.end())
    notes_[key] = text;
  else
    *it = it->get<std::string>() + "; " + text;
  Report(p, kStatusOngoing, Json::object(), what);
}

void RunRecords::Announce(double p, const Json& extra) const {
  if (auto st = progress_.Announce(ctx_, row_.project_id, row_.id, p, extra); !st) {
    log::WithContext(ctx_).Warn("发送备份数据进度失败:{}", st.error().Text());
  }
}

Status RunRecords::Write(const Ctx& ctx) {
  row_.update_time = util::Now(clock_);
  return backups_.Write(ctx, row_.project_id, row_);
}

Status RunRecords::WriteEnd() {
  // Under contexts of their own: the run's may be done (a stop, its hour) and the end must still be written.
  auto wait = std::chrono::milliseconds(250);
  const auto give_up = std::chrono::steady_clock::now() + kEndWriteBudget;
  for (;;) {
    auto st = Write(NewTaskCtx(ctx_, std::chrono::seconds(30)));
    if (st || std::chrono::steady_clock::now() + wait > give_up) return st;
    log::WithContext(ctx_).Warn("更新[{}]日志到数据库失败，{}毫秒后重试:{}", row_.log, wait.count(), st.error().Text());
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(5000));
  }
}

Status RunRecords::Failed(const std::string& m, double p) {
  row_.log = m;
  row_.status = "fail";
  if (auto st = WriteEnd(); !st) {
    return Fail(Errorf(fmt::format("更新[{}]日志到数据库错误: {}", m, st.error().Text())));
  }
  Report(p, kStatusFail, Json{{"error", m}}, "");
  return Fail(Errorf(m));
}

Status RunRecords::Stopped() {
  row_.log = std::string(kManualStopText);
  row_.status = "pause";
  if (auto st = WriteEnd(); !st) {
    return Fail(Errorf(fmt::format("更新[{}]日志到数据库错误: {}", kManualStopText, st.error().Text())));
  }
  return Fail(Errorf(std::string(kManualStopText)));
}

Status RunRecords::Finished(std::string_view text, const std::string& path) {
  row_.log = std::string(text);
  row_.status = "succeed";
  row_.path = path;
  if (auto st = WriteEnd(); !st) {
    return Fail(Errorf(fmt::format("更新[{}]日志到数据库错误: {}", text, st.error().Text())));
  }
  Report(1, kStatusFinish, Json{{"finish", std::string(text)}}, "");
  return Ok();
}

}  // namespace core::backup
