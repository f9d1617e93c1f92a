#include "dashboard/archive_transfer.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "frame/curl/curl_util.h"
#include "frame/http/form.h"
#include "frame/http/multipart.h"
#include "media/local_file_server.h"

namespace core::dashboard {
namespace {

// The standard reason phrases of the statuses a download may answer.
constexpr std::pair<long, const char*> kReasons[] = {
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// The status as a reply's status line gives it ("404 Not Found").
std::string StatusLine(long status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} status code {}", status, status);
}

}  // namespace

std::string DownloadName(std::string_view name) {
  std::string out;
  for (unsigned char ch : name) out += ch < 0x20 || ch == 0x7F || ch == '"' || ch == ';' ? '_' : static_cast<char>(ch);
  return out + ".zip";
}

Result<UploadedArchive> FormArchive(http::Context& c, const char* field) {
  if (const http::UploadForm* streamed = c.Form()) {
    const http::UploadedFile* part = streamed->File(field);
    if (part == nullptr) return Fail(Errorf("http: no such file"));
    auto file = media::OpenFile(part->path);
    if (!file) return Fail(file.error());
    return UploadedArchive{std::move(*file), part->size};
  }
  auto parsed = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!parsed) return Fail(parsed.error());
  auto part = parsed->File(field);
  if (!part) return Fail(part.error());
  const auto size = static_cast<int64_t>((*part)->content.size());
  return UploadedArchive{media::MemoryFile((*part)->content), size};
}

Result<std::string> DownloadArchive(const Ctx& ctx, const DashboardArchiveOptions& options, const std::string& url) {
  if (ctx.Done()) return Fail(DoneError(ctx));
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.outside_timeout);
  if (limit.count() <= 0) limit = std::chrono::seconds(10);
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  if (limit.count() <= 0) return Fail(Errorf("context deadline exceeded"));
  curl::Request req;
  req.url = url;
  req.protocols = "http,https";
  req.ca_file = options.ca_file;
  req.max_body = options.max_archive;
  req.limit = limit;
  auto got = curl::Perform(ctx, req);
  if (!got.ok()) {
    std::string why = got.error;
    if (got.over) {
      why = fmt::format("压缩包超过{}字节的限制", options.max_archive);
    } else if (got.rc == CURLE_OPERATION_TIMEDOUT) {
      why = fmt::format("{}毫秒内没有下载完成", limit.count());
    } else if (got.rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "context canceled";
    }
    return Fail(Errorf(fmt::format("Get \"{}\": {}", url, why)));
  }
  if (got.status != 200) {
    const std::string status = StatusLine(got.status);
    return Fail(New400ErrResponse(kCodeOnlineImportStatus, Json{{"status", status}},
                                  fmt::format("在线导入画面失败, 状态 {}", status)));
  }
  return std::move(got.body);
}

}  // namespace core::dashboard
