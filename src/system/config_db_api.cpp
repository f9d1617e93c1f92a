#include "system/config_db_api.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/http/multipart.h"
#include "frame/auth/http/caller.h"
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
  auto names = DecodeCollectionList(values.empty() ? std::string() : values.front());
  if (!names) return http::ResError(c, names.error());
  auto file = bll_->Download(c.ctx(), http::GetProjectID(c), *names);
  if (!file) return http::ResError(c, file.error());

  std::string content;
  bool read = false;
  {
    std::ifstream in(file->path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    read = in.good() || in.eof();
    content = std::move(buf).str();
  }
  std::error_code ec;
  std::filesystem::remove_all(file->temp_dir, ec);
  if (ec) log::WithContext(c.ctx()).Error("删除临时目录错误: {}", ec.message());
  if (!read) return http::ResError(c, Errorf("读取导出文件错误: " + file->file_name));

  c.SetHeader("Content-Disposition", "attachment; filename=\"" + file->file_name + "\"");
  c.Write(200, "application/json", std::move(content));
  c.Abort();
}

void ConfigDbAPI::Upload(http::Context& c) {
  auto user = RequireToken(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto form = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!form) return http::ResError(c, form.error());
  auto file = form->File("file");
  if (!file) return http::ResError(c, file.error());
  auto names = DecodeCollectionList(form->Value("collections"));
  if (!names) return http::ResError(c, names.error());
  if (auto st = bll_->Upload(c.ctx(), http::GetProjectID(c), user->user_id, *names, (*file)->content); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::system
