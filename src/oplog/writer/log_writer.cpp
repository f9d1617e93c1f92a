#include "oplog/writer/log_writer.h"

#include <utility>

namespace core::oplog {
namespace {

Error Unavailable(std::string what) { return KindError(ErrorKind::kUnavailable, std::move(what)); }

}  // namespace

Result<std::optional<entity::Log>> Log::CreateStored(const Ctx& ctx, std::string_view project,
                                                     const std::string& remote_addr, const std::string& user_id,
                                                     entity::LogSchema& entry) const {
  if (auto st = Create(ctx, project, remote_addr, user_id, entry); !st) return Fail(st.error());
  auto stored = GetStored(ctx, project, entry.id);
  if (!stored || stored->id.empty()) return std::optional<entity::Log>();
  return std::optional<entity::Log>(std::move(*stored));
}

Result<Json> Log::Get(const Ctx&, std::string_view, const std::string&, const std::string&) const {
  return Fail(Unavailable("操作日志读取未提供"));
}

Result<LogList> Log::Query(const Ctx&, std::string_view, const std::string&, sql::QueryOption&) const {
  return Fail(Unavailable("操作日志查询未提供"));
}

Status Log::Export(const Ctx&, std::string_view, const std::string&, const std::string&, const std::string&,
                   sql::QueryOption&, http::Context&) const {
  return Fail(Unavailable("操作日志导出未提供"));
}

}  // namespace core::oplog
