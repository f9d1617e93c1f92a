// The export and import of a project's configuration collections.
//
// The export file is one JSON document:
//   {"format": "core-configdb", "version": 1, "project": "<project id>", "exportTime": "<RFC 3339>",
//    "collections": {"<collection>": [<row>, ...], ...}}
// Each row is an object keyed by column name as the store holds it: texts, numbers, booleans, JSON columns as their
// JSON text, times as local clock text "YYYY-MM-DD hh:mm:ss". An import accepts the same document (format and
// version checked, "project" and "exportTime" only informative) and replaces the listed collections whole with the
// rows the file holds for them; collections the request does not list are left alone, even when the file has them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system/config_db_model.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::system {

inline constexpr std::string_view kConfigDbFormat = "core-configdb";
inline constexpr int64_t kConfigDbVersion = 1;

// {"name": ...}, the key left out when empty.
struct CollectionName {
  std::string name;
  Json ToJson() const;
};

// An export written to a temporary directory of its own; the caller removes the directory once the file is sent.
struct ExportFile {
  std::string path;
  std::string file_name;
  std::string temp_dir;
};

class ConfigDbBll {
 public:
  explicit ConfigDbBll(std::shared_ptr<const ConfigDbModel> model);

  Result<std::vector<CollectionName>> CollectionNames(const Ctx& ctx, std::string_view project) const;
  // Exports the named collections (each once, in the offered order). A name the export does not offer fails with
  // "不支持的配置集合: <name>" before anything is read.
  Result<ExportFile> Download(const Ctx& ctx, std::string_view project,
                              const std::vector<std::string>& collections) const;
  // Imports the file's rows of the listed collections, replacing what the project held in them. The whole file is
  // checked before anything is written; every listed collection must be offered and present in the file.
  Status Upload(const Ctx& ctx, std::string_view project, std::string_view user_id,
                const std::vector<std::string>& collections, std::string_view file_content) const;

  static std::set<std::string> ArrToMap(const std::vector<std::string>& names);

 private:
  std::shared_ptr<const ConfigDbModel> model_;
};

// Decodes the "collections" parameter: a JSON list of texts. The empty text fails ("unexpected end of JSON input").
Result<std::vector<std::string>> DecodeCollectionList(std::string_view text);

}  // namespace core::system
