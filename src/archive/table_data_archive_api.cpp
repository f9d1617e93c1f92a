/*
 * Starts archive and clean-up runs on request, restores one archived record, and redirects archive
 * listings to the general record list. The two instant handlers take the same path: parse the
 * query, identify the caller, start the run, then hold the answer for the configured wait. A
 * failure on that path is answered at once, without the wait. The row builders bind the handlers
 * to their paths through closures over this object, so it must outlive the rows. The handlers
 * change no member, so nothing is carried from one request to the next.
 */
#include "archive/table_data_archive_api.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "archive/table_data_setting_api.h"
#include "platform/rest.h"

namespace core::archive {
namespace {

// Both texts say that the order was issued, not that the run is done: the handlers learn only
// whether the start succeeded.
constexpr const char* kInstantAnswer = "归档表记录归档数据指令下发成功";
constexpr const char* kInstantCleanAnswer = "归档表记录清除数据指令下发成功";

// The parameter is unsigned because std::isalnum is undefined for a negative value, which a plain
// char of a UTF-8 text can be.
bool SegmentSafe(unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.'; }

}  // namespace

// Encoding "/" and "?" keeps a table id from ending its path segment early: "a/b" becomes "a%2Fb".
std::string ArchiveLocation(std::string_view table, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string segment;
  // Bytes are read as unsigned so that both halves index kHex within 0 to 15. The byte 0xE5 gives
  // 14 and 5, hence "%E5"; a signed value would give a negative index.
  for (unsigned char ch : table) {
    if (SegmentSafe(ch)) {
      segment += static_cast<char>(ch);
    } else {
      segment += '%';
      segment += kHex[ch >> 4];
      segment += kHex[ch & 15];
    }
  }
  // The form encoding sorts its parameters by name: "archive" comes first.
  return "/rest/core/t/" + segment + "/d?archive=true&query=" + platform::QueryEscape(query);
}

TableDataArchiveRunsAPI::TableDataArchiveRunsAPI(std::shared_ptr<const auth::Auther> auther,
                                                 std::shared_ptr<const ArchiveRun> run,
                                                 std::shared_ptr<const ArchiveRestore> restore,
                                                 std::shared_ptr<const CleanRun> clean, std::shared_ptr<Clock> clock,
                                                 std::chrono::milliseconds wait)
    : auther_(std::move(auther)),
      run_(std::move(run)),
      restore_(std::move(restore)),
      clean_(std::move(clean)),
      clock_(RequireClock(std::move(clock), "archive::TableDataArchiveRunsAPI")),
      wait_(wait) {}

// The query is parsed before the token is resolved, so a malformed query is reported first. The
// run receives both the raw token and the resolved user id.
void TableDataArchiveRunsAPI::InstantTableDataArchive(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto q = QueryParam(c);
  if (!q) return http::ResError(c, q.error());
  auto caller = auth::RequireToken(c, *auther_);
  if (!caller) return http::ResError(c, caller.error());
  if (auto st = run_->InstantTableDataArchive(c.ctx(), http::GetToken(c), project, caller->user_id, std::move(*q));
      !st) {
    return http::ResError(c, st.error());
  }
  Wait();
  http::ResJSON(c, 200, Json(kInstantAnswer));
}

void TableDataArchiveRunsAPI::InstantTableDataClean(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto q = QueryParam(c);
  if (!q) return http::ResError(c, q.error());
  auto caller = auth::RequireToken(c, *auther_);
  if (!caller) return http::ResError(c, caller.error());
  // Unlike the archive run, the clean-up service may be null here, and the request is then refused
  // as unavailable after the query and the caller have been checked.
  if (!clean_) return http::ResError(c, KindError(ErrorKind::kUnavailable, "清除服务未配置"));
  if (auto st = clean_->InstantTableDataClean(c.ctx(), http::GetToken(c), project, caller->user_id, std::move(*q));
      !st) {
    return http::ResError(c, st.error());
  }
  Wait();
  http::ResJSON(c, 200, Json(kInstantCleanAnswer));
}

// The instant answers wait a little for their run, whatever it has done by then.
void TableDataArchiveRunsAPI::Wait() {
  // Nothing notifies this local variable; it and the lock are there because WaitUntil takes them.
  // Time alone ends the wait, and the request's thread is held until then.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  // The deadline is fixed once and the loop reads the clock again after every wake-up, so an early
  // return cannot shorten the wait. A wait of zero or less gives a deadline already reached, and
  // the loop body is skipped.
  const TimePoint until = clock_->Now() + wait_;
  while (clock_->Now() < until) clock_->WaitUntil(lk, cv, until);
}

void TableDataArchiveRunsAPI::ArchiveWarningRestore(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  Json body;
  if (auto st = http::ParseJSON(c, body); !st) return http::ResError(c, st.error());
  // Without this test an array or a bare string would look like an object with no keys and go on
  // with a null id and an empty table id.
  if (!body.is_object()) {
    return http::ResError(c, http::BodyError("json: cannot unmarshal into DataIDTableName"));
  }
  // The id keeps its JSON type: 7 stays a number and "7" a string. A missing id is passed on as
  // null, for the restore to judge.
  Json id = body.contains("id") ? body["id"] : Json();
  std::string table_id;
  // A null tableId counts as absent and leaves the table id empty, while a value such as 5 is
  // refused.
  if (auto it = body.find("tableId"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) {
      return http::ResError(c, http::BodyError("json: cannot unmarshal into field DataIDTableName.tableId of type string"));
    }
    table_id = it->get<std::string>();
  }
  auto caller = auth::RequireToken(c, *auther_);
  if (!caller) return http::ResError(c, caller.error());
  if (auto st = restore_->ArchiveTableDataRestore(c.ctx(), project, caller->user_id, id, table_id); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableDataArchiveRunsAPI::FindArchiveTableData(http::Context& c) {
  const std::string location = ArchiveLocation(c.Param("table"), c.GetQuery("query").value_or(""));
  std::string body = location;
  // The copy shown as HTML needs its ampersands escaped, while the header keeps the plain address.
  // The search resumes 5 characters on, the length of the inserted entity; starting at the same
  // place would find its own ampersand forever.
  for (size_t at = body.find('&'); at != std::string::npos; at = body.find('&', at + 5)) body.replace(at, 1, "&amp;");
  c.SetHeader("Location", location);
  c.Write(302, "text/html; charset=utf-8", "<a href=\"" + body + "\">Found</a>.\n\n");
}

http::RouteRow TableDataArchiveRunsAPI::InstantRow() {
  return {"GET",
          "/core/tabledataarchive/instantArchive",
          [this](http::Context& c) { InstantTableDataArchive(c); },
          "TableDataArchiveAPI.InstantTableDataArchive",
          "start an archive run at once",
          http::TokenRule::kRequired,
          Who::kAnyCaller};
}

http::RouteRow TableDataArchiveRunsAPI::InstantCleanRow() {
  return {"GET",
          "/core/tabledataclean/instantDelete",
          [this](http::Context& c) { InstantTableDataClean(c); },
          "TableDataCleanAPI.InstantTableDataClean",
          "start a clean-up run at once",
          http::TokenRule::kRequired,
          Who::kAnyCaller};
}

http::RouteRow TableDataArchiveRunsAPI::RestoreRow() {
  return {"POST",
          "/core/tabledataarchive/restore",
          [this](http::Context& c) { ArchiveWarningRestore(c); },
          "TableDataArchiveAPI.ArchiveWarningRestore",
          "move an archived record back",
          http::TokenRule::kRequired,
          Who::kAnyCaller};
}

http::RouteRow TableDataArchiveRunsAPI::RedirectRow() {
  return {"GET",
          "/core/t/:table/d/archive",
          [this](http::Context& c) { FindArchiveTableData(c); },
          "TableDataAPI.FindArchiveTableData",
          "records of the table's archive",
          http::TokenRule::kRequired,
          Who::kAnyCaller};
}

}  // namespace core::archive
