/*
 * Moves a project's configuration between its tables and a JSON document, row by row in both
 * directions. An export takes the model's pages through ConfigDbWriter into a sink, with the bytes
 * counted against the size limit on the way; Download is that export with a file in a fresh
 * temporary directory as its sink. An import reads its stream twice, once to check the rows and
 * once to write them inside the model's transaction, so the stream must be seekable. The object
 * holds the model and the options, and its calls are const, so nothing carries over from one call
 * to the next.
 */
#include "system/config_db_bll.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <spanstream>

#include "entity/codec.h"
#include "frame/log/log.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::system {
namespace {

// A file name part made only of characters that need no quoting in a Content-Disposition header.
std::string SafeNamePart(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // The test is per byte and ASCII only, so a character of three UTF-8 bytes turns into three
    // underscores, and "a b/1" becomes "a_b_1". Replacing the slash also keeps the name a single
    // path component when Download joins it to the directory.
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
  // mkdtemp overwrites the six X characters in place, so after success the pattern itself is the
  // path of the new directory.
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

// Keeps order and duplicates as sent; ArrToMap drops the duplicates later. "[]" is a valid empty
// list, while "null" or a single text fails because the document must be an array.
Result<std::vector<std::string>> DecodeCollectionList(std::string_view text, int max_depth) {
  if (text.empty()) return Fail(Errorf("unexpected end of JSON input"));
  auto parsed = util::ParseJson(text, max_depth);
  if (!parsed) {
    // The nesting error is recognised by the start of its text and passed on unchanged; other
    // parse errors are replaced by one message that quotes the input. Rewording that error in the
    // parser would send it down the second path.
    if (parsed.error().Text().starts_with("json: nesting")) return Fail(parsed.error());
    return Fail(Errorf(fmt::format("invalid character in collections: {}", text)));
  }
  const Json& doc = *parsed;
  if (!doc.is_array()) {
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into collection names", entity::JsonKindName(doc))));
  }
  std::vector<std::string> out;
  for (const auto& v : doc) {
    if (!v.is_string()) {
      return Fail(Errorf(fmt::format("json: cannot unmarshal {} into collection name", entity::JsonKindName(v))));
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

ConfigDbBll::ConfigDbBll(std::shared_ptr<const ConfigDbModel> model, ConfigDbOptions options)
    : model_(std::move(model)), options_(std::move(options)) {
  // Export and Download dereference the clock without a check of their own, so it goes through
  // RequireClock here, once.
  options_.clock = RequireClock(std::move(options_.clock), "system::ConfigDbBll");
}

int64_t ConfigDbBll::MaxSize() const { return options_.max_size > 0 ? options_.max_size : kConfigDbMaxSize; }

// The limit itself still passes: with the default of 64 << 20, a size of 67108864 is accepted and
// 67108865 gets the 413.
Status ConfigDbBll::CheckSize(int64_t size) const {
  if (size <= MaxSize()) return Ok();
  return Fail(WithKind(NewResponse(413, 413, Json(), fmt::format("文件超过大小上限 {} 字节", MaxSize())),
                       ErrorKind::kTooLarge));
}

std::set<std::string> ConfigDbBll::ArrToMap(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end());
}

Result<std::vector<CollectionName>> ConfigDbBll::CollectionNames(const Ctx& ctx, std::string_view project) const {
  std::vector<CollectionName> out;
  for (auto& name : model_->CollectionNames(ctx, project)) out.push_back(CollectionName{std::move(name)});
  return out;
}

Status ConfigDbBll::Export(const Ctx& ctx, std::string_view project, const std::vector<std::string>& collections,
                           const ConfigDbWriter::Sink& sink) const {
  // The set serves for lookup only; the order of the output comes from the loop over the model's
  // names below. A request for role, catalog, role therefore writes catalog and then role, each
  // once.
  auto wanted = ArrToMap(collections);
  for (const auto& name : wanted) {
    if (model_->ModelOf(name) == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", name)));
  }
  int64_t written = 0;
  ConfigDbWriter writer([&](std::string_view text) -> Status {
    // Counted before the text is handed on, so the piece that crosses the limit never reaches the
    // sink. With a limit of 100 and 90 bytes written, a piece of 15 makes 105 and ends the export
    // with the sink still at 90.
    written += static_cast<int64_t>(text.size());
    if (auto st = CheckSize(written); !st) return st;
    return sink(text);
  });
  for (const auto& name : model_->CollectionNames(ctx, project)) {
    if (!wanted.contains(name)) continue;
    if (auto st = writer.BeginCollection(name); !st) return st;
    if (auto st = model_->ForEachRow(ctx, project, name, [&](const sql::Row& row) { return writer.Row(row); }); !st) {
      return st;
    }
  }
  return writer.End(project, util::Now(*options_.clock).Rfc3339());
}

Result<ExportFile> ConfigDbBll::Download(const Ctx& ctx, std::string_view project,
                                         const std::vector<std::string>& collections) const {
  // Export makes the same check, but doing it here first means an unsupported name fails before a
  // directory has been created.
  for (const auto& name : ArrToMap(collections)) {
    if (model_->ModelOf(name) == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", name)));
  }
  auto dir = MakeTempDir();
  if (!dir) return Fail(dir.error());
  ExportFile out;
  out.temp_dir = *dir;
  out.file_name =
      fmt::format("configdb-{}-{}.json", SafeNamePart(project), util::Now(*options_.clock).Format("YYYYMMDDhhmmss"));
  out.path = (std::filesystem::path(*dir) / out.file_name).string();
  // Until this function returns successfully the directory belongs to it, and the caller never
  // learns the path of a failed export, so the error path has to remove it.
  auto drop = [&] {
    std::error_code ec;
    std::filesystem::remove_all(out.temp_dir, ec);
  };
  std::ofstream f(out.path, std::ios::binary | std::ios::trunc);
  auto st = Export(ctx, project, collections, [&](std::string_view text) -> Status {
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) return Fail(Errorf(fmt::format("写入导出文件错误: {}", out.file_name)));
    return Ok();
  });
  // Closing flushes what is still buffered, so a full disk may show up only now. The stream is
  // tested again after it, but only when the export succeeded, which keeps an earlier and more
  // exact error from being overwritten.
  f.close();
  if (st && !f) st = Fail(Errorf(fmt::format("写入导出文件错误: {}", out.file_name)));
  if (!st) {
    drop();
    return Fail(st.error());
  }
  return out;
}

Status ConfigDbBll::Upload(const Ctx& ctx, std::string_view project, std::string_view user_id,
                           const std::vector<std::string>& collections, std::string_view file_content) const {
  // The stream reads the caller's bytes in place and can seek, which the second pass of the other
  // overload needs.
  std::ispanstream in(std::span<const char>(file_content.data(), file_content.size()));
  return Upload(ctx, project, user_id, collections, in);
}

Status ConfigDbBll::Upload(const Ctx& ctx, std::string_view project, std::string_view user_id,
                           const std::vector<std::string>& collections, std::istream& file) const {
  auto wanted = ArrToMap(collections);
  for (const auto& name : wanted) {
    if (model_->ModelOf(name) == nullptr) return Fail(Errorf(fmt::format("不支持的配置集合: {}", name)));
  }
  auto row_error = [](const std::string& collection, size_t position, const Error& why) {
    // Errorf builds a new error from the text of the old one, so the kind has to be set again
    // here.
    return WithKind(Errorf(fmt::format("集合 {} 的第 {} 行{}", collection, position, why.Text())),
                    ErrorKind::kInvalidInput);
  };

  // First pass: the whole file is checked; nothing is written.
  auto info = ReadConfigDbFile(file, wanted, options_.max_json_depth,
                               [&](const std::string& collection, size_t position, Json& row) -> Status {
                                 if (auto st = model_->CheckRow(collection, row); !st) {
                                   return Fail(row_error(collection, position, st.error()));
                                 }
                                 return Ok();
                               });
  if (!info) return Fail(info.error());
  // These values are taken from the result of the complete read, so the rows of the wanted
  // collections have been checked by the time a wrong format or version is reported.
  if (info->format != kConfigDbFormat) return Fail(Errorf("导入文件不是有效的配置导出文件"));
  if (info->version != kConfigDbVersion) return Fail(Errorf("导入文件的版本不受支持"));
  if (!info->has_collections) return Fail(Errorf("导入文件中缺少 collections"));
  // ReplaceAll deletes the rows of each listed collection before it inserts, so a name missing
  // from the file would otherwise end up as an emptied table.
  for (const auto& name : wanted) {
    if (!info->collections.contains(name)) return Fail(Errorf(fmt::format("导入文件中没有集合 {}", name)));
  }

  // Second pass: the same rows written in one transaction.
  std::vector<std::string> names(wanted.begin(), wanted.end());
  auto st = model_->ReplaceAll(ctx, project, names, [&](ConfigDbModel::RowWriter& writer) -> Status {
    // The first pass may have left the stream at its end with state bits set, and seekg does not
    // move a stream whose fail bit is set, so the state is cleared first. The document must begin
    // at offset 0.
    file.clear();
    file.seekg(0);
    if (!file) return Fail(Errorf("导入文件无法再次读取"));
    auto again = ReadConfigDbFile(file, wanted, options_.max_json_depth,
                                  [&](const std::string& collection, size_t, Json& row) {
                                    return writer.Put(collection, row);
                                  });
    if (!again) return Fail(again.error());
    return Ok();
  });
  if (!st) return st;
  // Runs only after ReplaceAll has reported success, so a listener that reads the tables again
  // finds the new rows. An empty function is skipped.
  if (options_.replaced) options_.replaced(project);
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  log::WithContext(ctx).Info("导入配置集合: 项目 {}, 用户 {}, 集合 {}", project, user_id, joined);
  return Ok();
}

}  // namespace core::system
