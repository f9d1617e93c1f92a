// The export and import of a project's configuration collections.
//
// The export file is one JSON document (config_db_stream.h):
//   {"collections": {"<collection>": [<row>, ...], ...}, "exportTime": "<RFC 3339>", "format": "core-configdb",
//    "project": "<project id>", "version": 1}
// Each row is an object keyed by column name as the store holds it: texts, numbers, booleans, JSON columns as their
// JSON text, times as local clock text "YYYY-MM-DD hh:mm:ss". An import accepts the same document (format and
// version checked, "project" and "exportTime" only informative) and replaces the listed collections whole with the
// rows the file holds for them; collections the request does not list are left alone, even when the file has them.
// Both directions hold one row (and one insert batch or read page) in memory, whatever the size of the file.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "system/config_db_model.h"
#include "system/config_db_stream.h"

namespace core::system {

// The size limit of an import file and of an export when the setting gives none.
inline constexpr int64_t kConfigDbMaxSize = int64_t{64} << 20;

struct ConfigDbOptions {
  int max_json_depth = 0;  // nesting allowed in an import file; 0: util::kJsonMaxDepth
  int64_t max_size = 0;    // bytes of an import file or an export; 0: kConfigDbMaxSize
  // Called with the project after an import has replaced its collections, so what other modules keep of them
  // (the cached table definitions) is read again.
  std::function<void(std::string_view project)> replaced;
  // The present of an export's stamp and file name and the server time the front end reads. Required.
  std::shared_ptr<Clock> clock;
};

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
  explicit ConfigDbBll(std::shared_ptr<const ConfigDbModel> model, ConfigDbOptions options = {});

  // The size limit in bytes of an import file and of an export.
  int64_t MaxSize() const;
  // The clock of the options, which the server's time answers share.
  [[nodiscard]] const std::shared_ptr<core::Clock>& SharedClock() const { return options_.clock; }
  // 413 when the size is over the limit.
  Status CheckSize(int64_t size) const;
  Result<std::vector<CollectionName>> CollectionNames(const Ctx& ctx, std::string_view project) const;
  // Exports the named collections (each once, in the offered order). A name the export does not offer fails with
  // "不支持的配置集合: <name>" before anything is read.
  // The file is written row by row into a temporary directory; an export over the size limit fails with 413.
  Result<ExportFile> Download(const Ctx& ctx, std::string_view project,
                              const std::vector<std::string>& collections) const;
  // The export written row by row to a sink (the file of Download, or a streamed reply). The sink sees at most the
  // size limit: one more byte ends the export with 413.
  Status Export(const Ctx& ctx, std::string_view project, const std::vector<std::string>& collections,
                const ConfigDbWriter::Sink& sink) const;
  // Imports the file's rows of the listed collections, replacing what the project held in them. The file is read
  // twice: the first pass checks all of it (structure, depth, every row against its row type), the second writes
  // the rows in one transaction; so a file with any fault changes nothing. Every listed collection must be offered
  // and present in the file. `file` must be seekable (a file or a memory stream).
  Status Upload(const Ctx& ctx, std::string_view project, std::string_view user_id,
                const std::vector<std::string>& collections, std::istream& file) const;
  Status Upload(const Ctx& ctx, std::string_view project, std::string_view user_id,
                const std::vector<std::string>& collections, std::string_view file_content) const;

  static std::set<std::string> ArrToMap(const std::vector<std::string>& names);

 private:
  std::shared_ptr<const ConfigDbModel> model_;
  ConfigDbOptions options_;
};

// Decodes the "collections" parameter: a JSON list of texts. The empty text fails ("unexpected end of JSON input").
Result<std::vector<std::string>> DecodeCollectionList(std::string_view text, int max_depth = 0);

}  // namespace core::system
