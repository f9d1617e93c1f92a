// The operation-log export: the entries a list answers for the caller, written as a workbook or a PDF into a file
// of the export folder and sent from it; every run recorded as an entry of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "entity/log.h"
#include "entity/user.h"
#include "frame/http/body.h"
#include "frame/http/context.h"
#include "frame/http/server.h"
#include "frame/log/log.h"
#include "oplog/log_export_files.h"
#include "oplog/log_export_text.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"
#include "sql/query_option.h"
#include "util/html_text.h"
#include "util/time_util.h"

namespace core::oplog {
namespace {

constexpr std::string_view kExportType = "导出操作日志";
// How long the record of an export may take once the export itself is over (its own deadline may have passed).
constexpr std::chrono::seconds kRecordTimeout{10};

// The folder of one export, removed with everything in it when the export is done, whatever its outcome.
class ExportFolder {
 public:
  ~ExportFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) log::Error("删除导出临时目录 {} 失败: {}", path_, ec.message());
  }
  Status Make(const std::string& base) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return Fail(Errorf("创建导出目录失败:" + ec.message()));
    // Named by the server: nothing of the request is part of a path.
    std::string templ = base + "/log-export-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
      return Fail(Errorf(fmt::format("创建导出目录失败:{}", std::strerror(errno))));
    path_ = std::move(templ);
    return Ok();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

namespace {

// How the pages after the first are found. Read by position, every page would have the database order all the
// entries before it again; under the list's own orders (by time, either way, with the id settling equal times, or
// by id alone) a page instead starts at the last entry written, found by a bound on its id or on its second, which
// the page reads again first as a check.
struct Keyset {
  enum class By { kPosition, kId, kTime } by = By::kPosition;
  int64_t direction = 1;  // of the first term
};

Keyset KeysetOf(const sql::QueryOption& option) {
  static const sql::TableModel model = entity::Log::Model();
  // The order terms as the store applies them: columns of the row type, 1 or -1; the id last, which is unique.
  std::vector<std::pair<std::string, int64_t>> terms;
  auto add = [&](const sql::SortMap& m) {
    for (const auto& [k, v] : m) {
      if ((v == 1 || v == -1) && model.Find(k) != nullptr) terms.emplace_back(k, v);
    }
  };
  add(option.sort);
  for (const auto& m : option.sorts) add(m);
  terms.emplace_back("id", 1);
  if (terms[0].first == "id") return {Keyset::By::kId, terms[0].second};
  if (terms[0].first == "time" && terms[1].first == "id") return {Keyset::By::kTime, terms[0].second};
  return {};
}

// The entries from the last one written on: its id and later ones; or, since entries are read with whole seconds,
// its second and later ones (the entries of its second written before it come first again).
Json FromLast(const Keyset& k, const std::string& id, const util::Time& second) {
  if (k.by == Keyset::By::kId) return Json{{"id", {{k.direction > 0 ? "$gte" : "$lte", id}}}};
  if (k.direction > 0) return Json{{"time", {{"$gte", second.Local().Text()}}}};
  return Json{{"time", {{"$lt", second.AddSeconds(1).Local().Text()}}}};
}

// The filter with one more condition that must hold, or false when its shape leaves no place for one. The condition
// joins the filter's own "$and": wrapping the filter would hide its top-level time words from the store.
// What the export reads of an entry: the members its seven columns are made of.
Json ExportProjection() {
  Json p = Json::object();
  for (const char* key : {"time", "user.name", "type", "remoteAddr", "data", "oldData", "tableData.name", "table.title",
                          "dashboard.name", "event.name", "ext", "diff"}) {
    p[key] = 1;
  }
  return p;
}

bool AddCondition(Json& filter, Json condition) {
  if (!filter.is_object()) filter = Json::object();
  auto it = filter.find("$and");
  if (it == filter.end()) {
    filter["$and"] = Json::array({std::move(condition)});
    return true;
  }
  if (!it->is_array()) return false;
  it->push_back(std::move(condition));
  return true;
}

}  // namespace

Status LogService::ExportEntries(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 sql::QueryOption& option, ExportWriter& out) const {
  // The entries are read with the members the files show, whatever the caller projected: a column left out would
  // be written as empty (a time, as one that does not parse).
  if (!option.Groups()) option.project = ExportProjection();
  auto kept = Rewrite(ctx, project, user_id, option, RewriteSwitches{});
  if (!kept) return Fail(kept.error());
  if (!*kept) return Ok();
  if (option.Groups()) {
    // Grouped rows are read as entries: what does not read as one ends the export.
    auto rows = store_->QueryGroup(ctx, project, option);
    if (!rows) return Fail(rows.error());
    for (const auto& row : rows->rows) {
      entity::LogSchema form;
      if (auto st = form.FromJson(row); !st) return Fail(st.error());
      if (auto st = out.Row(ctx, form.ToJson()); !st) return st;
    }
    return Ok();
  }
  // The window the option selects, as the store reads it: a skip counts only together with a limit of 0 or more,
  // and a negative skip lifts both.
  int64_t first = 0;
  std::optional<int64_t> left;
  if ((!option.skip || *option.skip >= 0) && option.limit && *option.limit >= 0) {
    first = option.skip.value_or(0);
    left = *option.limit;
  }
  const Keyset keyset = KeysetOf(option);
  bool by_position = keyset.by == Keyset::By::kPosition;
  // The last entry written, where the next page starts when not by position, and how many entries written up to it
  // share its second.
  std::string last_id;
  util::Time last_second;
  int64_t same_second = 0;
  int64_t done = 0;
  while (!left || done < *left) {
    if (ctx.Done()) return Fail(DoneError(ctx));
    sql::QueryOption page = option;
    const int64_t want = left ? std::min(kExportPage, *left - done) : kExportPage;
    page.with_count = false;
    // Pages of one order: the id settles what the caller's order leaves equal.
    page.sorts.push_back(sql::SortMap{{"id", 1}});
    const bool keyed = done > 0 && !by_position && AddCondition(page.filter, FromLast(keyset, last_id, last_second));
    if (keyed) {
      page.skip = keyset.by == Keyset::By::kTime ? same_second - 1 : 0;
      page.limit = want + 1;
    } else {
      page.skip = first + done;
      page.limit = want;
    }
    auto got = store_->Query(ctx, project, page);
    if (!got) return Fail(got.error());
    if (keyed) {
      if (got->entries.empty() || got->entries.front().id != last_id) {
        // The bound did not select what the order does (entries added meanwhile, a clock time the zone cannot
        // show): by position from here on.
        log::WithContext(ctx).Debug("导出操作日志续读的首条不是上页末条，改为按位置分页");
        by_position = true;
        continue;
      }
      got->entries.erase(got->entries.begin());
    }
    auto forms = Forms(*got, page.project);
    if (!forms) return Fail(forms.error());
    for (const auto& doc : *forms) {
      if (auto st = out.Row(ctx, doc); !st) return st;
    }
    const auto n = static_cast<int64_t>(got->entries.size());
    done += n;
    if (n < want) break;
    last_id = got->entries.back().id;
    if (keyset.by == Keyset::By::kTime && !by_position) {
      for (const auto& e : got->entries) {
        if (!e.time) {
          // Not selected: nothing to continue from.
          by_position = true;
          break;
        }
        const util::Time second = e.time->TruncateSecond();
        if (same_second > 0 && second.UnixSeconds() == last_second.UnixSeconds()) {
          ++same_second;
        } else {
          last_second = second;
          same_second = 1;
        }
      }
    }
  }
  return Ok();
}

Status LogService::ExportFile(const Ctx& ctx, std::string_view project, const std::string& user_id,
                              const std::string& type, sql::QueryOption& option, http::Context& c) const {
  const bool sheet = type == "excel";
  ExportFolder folder;
  if (auto st = folder.Make(reads_.export_folder.empty() ? http::DefaultUploadDir() : reads_.export_folder); !st) {
    return st;
  }
  const std::string path = folder.Path() + (sheet ? "/export.xlsx" : "/export.pdf");
  ExportFont font;
  font.path = reads_.export_font.empty() ? std::string(kDefaultExportFont) : reads_.export_font;
  auto writer = sheet ? NewSheetExport(path) : NewPdfExport(path, font);
  if (!writer) return Fail(writer.error());
  if (auto st = ExportEntries(ctx, project, user_id, option, **writer); !st) return st;
  if (auto st = (*writer)->Finish(); !st) return st;

  // Sent from the file: the open descriptor keeps its bytes once the folder is gone.
  auto fd = std::make_shared<http::SharedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Errorf(fmt::format("读取文件错误:{}", std::strerror(errno))));
  }
  const std::string name = ExportFileName(util::Now(*clock_), sheet ? ".xlsx" : ".pdf");
  c.SetHeader("Content-Disposition", "attachment; filename=" + name);
  c.SetHeader("Content-Transfer-Encoding", "binary");
  c.SetHeader("Cache-Control", "no-cache");
  c.WriteStream(200, "application/octet-stream", http::FileSource(fd, 0, static_cast<int64_t>(st.st_size)));
  return Ok();
}

Status LogService::Export(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                          const std::string& user_id, const std::string& type, sql::QueryOption& option,
                          http::Context& c) const {
  const util::Time start = util::Now(*clock_);
  const Status done = ExportFile(ctx, project, user_id, type, option, c);

  entity::LogSchema entry;
  entry.type = std::string(kExportType);
  entry.message = std::string(kExportType);
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  entry.remote_addr = remote_addr;
  // The front end shows the description as markup: the caller's filter and the failure are texts in it.
  const std::string filter = util::EscapeHtml(DefaultText(option.filter));
  entry.diff = done ? fmt::format("{}于{}导出操作日志[{}]成功", util::EscapeHtml(user_id), start.Text(), filter)
                    : fmt::format("{}于{}导出操作日志[{}]失败，{}", util::EscapeHtml(user_id), start.Text(), filter,
                                  util::EscapeHtml(done.error().Text()));
  // Recorded under a context of its own: an export that ran out of time is recorded all the same.
  const Ctx record = NewTaskCtx(ctx, kRecordTimeout);
  if (auto saved = Create(record, project, remote_addr, user_id, entry); !saved) {
    log::WithContext(ctx).Error("项目[{}]存储导出操作日志失败:{}", project, saved.error().Text());
  }
  return done;
}

}  // namespace core::oplog
