#include "system/config_db_bll.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/log/log.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::system {
namespace {

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// A file name part made only of characters that need no quoting in a Content-Disposition header.
std::string SafeNamePart(std::string_view s) {
  std::string out;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.';
    out += ok ? ch : '_';
  }
  return out.empty() ? "project" : out;
}

Result<std::string> MakeTempDir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf(fmt::format("创建临时目录错误: {}", ec.message())));
  std::string pattern = (base / "configdb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf(fmt::format("创建临时目录错误: {}", std::strerror(errno))));
  }
  return pattern;
}

}  // namespace

Json CollectionName::ToJson() const {
  Json out = Json::object();
  if (!name.empty()) out["name"] = name;
  return out;
}

Result<std::vector<std::string>> DecodeCollectionList(std::string_view text) {
  if (text.empty()) return Fail(Errorf("unexpected end of JSON input"));
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Errorf(fmt::format("invalid character in collections: {}", text)));
  if (!doc.is_array()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into collection names", KindName(doc))));
  std::vector<std::string> out;
  for (const auto& v : doc) {
    if (!v.is_string()) {
      return Fail(Errorf(fmt::format("json: cannot unmarshal {} into collection name", KindName(v))));
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

ConfigDbBll::ConfigDbBll(std::shared_ptr<const ConfigDbModel> model) : model_(std::move(model)) {}

std::set<std::string> ConfigDbBll::ArrToMap(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end());
}

Result<std::vector<CollectionName>> ConfigDbBll::CollectionNames(const Ctx& ctx, std::string_view project) const {
  std::vector<CollectionName> out;
  for (auto& name : model_->CollectionNames(ctx, project)) out.push_back(CollectionName{std::move(name)});
  return out;
}

Result<ExportFile> ConfigDbBll::Download(const Ctx& ctx, std::string_view project,
                                         const std::vector<std::string>& collections) const {
  auto wanted = ArrToMap(collections);
  for (const auto& name : wanted) {
    if (model_->ModelOf(name) == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", name)));
  }
  Json rows = Json::object();
  for (const auto& name : model_->CollectionNames(ctx, project)) {
    if (!wanted.contains(name)) continue;
    auto all = model_->QueryAll(ctx, project, name);
    if (!all) return Fail(all.error());
    rows[name] = Json(std::move(*all));
  }
  auto now = util::Now();
  Json doc = {{"format", kConfigDbFormat},
              {"version", kConfigDbVersion},
              {"project", project},
              {"exportTime", now.Rfc3339()},
              {"collections", std::move(rows)}};

  auto dir = MakeTempDir();
  if (!dir) return Fail(dir.error());
  ExportFile out;
  out.temp_dir = *dir;
  out.file_name = fmt::format("configdb-{}-{}.json", SafeNamePart(project), now.Format("YYYYMMDDhhmmss"));
  out.path = (std::filesystem::path(*dir) / out.file_name).string();
  std::ofstream f(out.path, std::ios::binary | std::ios::trunc);
  f << util::JsonEncode(doc);
  f.close();
  if (!f) {
    std::error_code ec;
    std::filesystem::remove_all(out.temp_dir, ec);
    return Fail(Errorf(fmt::format("写入导出文件错误: {}", out.file_name)));
  }
  return out;
}

Status ConfigDbBll::Upload(const Ctx& ctx, std::string_view project, std::string_view user_id,
                           const std::vector<std::string>& collections, std::string_view file_content) const {
  Json doc = Json::parse(file_content, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("导入文件不是有效的配置导出文件"));
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || *format != kConfigDbFormat) {
    return Fail(Errorf("导入文件不是有效的配置导出文件"));
  }
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kConfigDbVersion) {
    return Fail(Errorf("导入文件的版本不受支持"));
  }
  auto stored = doc.find("collections");
  if (stored == doc.end() || !stored->is_object()) return Fail(Errorf("导入文件中缺少 collections"));

  std::vector<std::pair<std::string, std::vector<sql::Row>>> replace;
  for (const auto& name : ArrToMap(collections)) {
    if (model_->ModelOf(name) == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", name)));
    auto it = stored->find(name);
    if (it == stored->end() || !it->is_array()) return Fail(Errorf(fmt::format("导入文件中没有集合 {}", name)));
    std::vector<sql::Row> rows;
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& row = (*it)[i];
      if (!row.is_object()) return Fail(Errorf(fmt::format("集合 {} 的第 {} 行不是对象", name, i + 1)));
      rows.push_back(row);
    }
    replace.emplace_back(name, std::move(rows));
  }
  if (auto st = model_->ReplaceAll(ctx, project, replace); !st) return st;
  std::string names;
  for (const auto& [name, rows] : replace) names += (names.empty() ? "" : ",") + name;
  log::WithContext(ctx).Info("导入配置集合: 项目 {}, 用户 {}, 集合 {}", project, user_id, names);
  return Ok();
}

}  // namespace core::system
