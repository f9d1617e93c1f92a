#include "system/config_db_api.h"

#include <fcntl.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "frame/http/body.h"
#include "frame/http/form.h"
#include "frame/auth/http/caller.h"
#include "frame/http/middleware.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"

namespace core::system {

ConfigDbAPI::ConfigDbAPI(std::shared_ptr<const ConfigDbBll> bll, std::shared_ptr<const auth::Auther> auther)
    : bll_(std::move(bll)), auther_(std::move(auther)) {}

void ConfigDbAPI::CollectionNames(http::Context& c) {
  if (auto user = RequireToken(c, *auther_); !user) return http::ResError(c, user.error());
  auto names = bll_->CollectionNames(c.ctx(), http::GetProjectID(c));
  if (!names) return http::ResError(c, names.error());
  Json out = Json::array();
  for (const auto& n : *names) out.push_back(n.ToJson());
  http::ResJSON(c, 200, out);
}

void ConfigDbAPI::Download(http::Context& c) {
  if (auto user = RequireToken(c, *auther_); !user) return http::ResError(c, user.error());
  auto values = c.QueryArray("collections");
  auto names = DecodeCollectionList(values.empty() ? std::string() : values.front(), http::JsonMaxDepth(c));
  if (!names) return http::ResError(c, names.error());
  // Written row by row into a file, then streamed from it.
  auto file = bll_->Download(c.ctx(), http::GetProjectID(c), *names);
  if (!file) return http::ResError(c, file.error());

  // Sent from the file: the open descriptor keeps its bytes after the folder is removed, so nothing is left behind
  // and the reply never sits in memory.
  auto fd = std::make_shared<http::SharedFd>(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
  std::error_code size_ec;
  auto size = std::filesystem::file_size(file->path, size_ec);
  std::error_code ec;
  std::filesystem::remove_all(file->temp_dir, ec);
  if (ec) log::WithContext(c.ctx()).Error("删除临时目录错误: {}", ec.message());
  if (fd->get() < 0 || size_ec) return http::ResError(c, Errorf("读取导出文件错误: " + file->file_name));

  c.SetHeader("Content-Disposition", "attachment; filename=\"" + file->file_name + "\"");
  c.WriteStream(200, "application/json", http::FileSource(fd, 0, static_cast<int64_t>(size)));
  c.Abort();
}

void ConfigDbAPI::Upload(http::Context& c) {
  // The size first: a declared length over the limit is refused before anything of the body is looked at.
  if (auto declared = c.Header("Content-Length"); !declared.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (ec == std::errc() && end == declared.data() + declared.size()) {
      if (auto st = bll_->CheckSize(n); !st) return http::ResError(c, st.error());
    }
  }
  if (auto st = bll_->CheckSize(static_cast<int64_t>(c.Body().size())); !st) return http::ResError(c, st.error());
  auto user = RequireToken(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  std::string project = http::GetProjectID(c);
  if (const http::UploadForm* streamed = c.Form()) {
    // The route streams its form: the file part is a temporary file of the upload folder.
    const http::UploadedFile* file = streamed->File("file");
    if (file == nullptr) return http::ResError(c, Errorf("http: no such file"));
    auto names = DecodeCollectionList(streamed->Value("collections").value_or(""), http::JsonMaxDepth(c));
    if (!names) return http::ResError(c, names.error());
    std::ifstream in(file->path, std::ios::binary);
    if (!in) return http::ResError(c, Errorf("读取上传文件错误"));
    if (auto st = bll_->Upload(c.ctx(), project, user->user_id, *names, in); !st) return http::ResError(c, st.error());
    return http::ResOK(c);
  }
  // A request that is no multipart form reaches here with its body in memory; the parse names what is wrong.
  auto form = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!form) return http::ResError(c, form.error());
  auto file = form->File("file");
  if (!file) return http::ResError(c, file.error());
  auto names = DecodeCollectionList(form->Value("collections"), http::JsonMaxDepth(c));
  if (!names) return http::ResError(c, names.error());
  if (auto st = bll_->Upload(c.ctx(), project, user->user_id, *names, std::string_view((*file)->content)); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::system
