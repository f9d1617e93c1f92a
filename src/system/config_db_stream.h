// The configuration export file read and written one row at a time, so that an import or an export holds one row
// (and one insert batch) in memory whatever the size of the file.
//
// The file is one JSON document, keys in byte order:
//   {"collections": {"<collection>": [<row>, ...], ...}, "exportTime": "<RFC 3339>", "format": "core-configdb",
//    "project": "<project id>", "version": 1}
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::system {

inline constexpr std::string_view kConfigDbFormat = "core-configdb";
inline constexpr int64_t kConfigDbVersion = 1;

// What the reader saw of the document besides the rows.
struct ConfigDbFileInfo {
  std::string format;              // empty when absent or not a text
  std::optional<int64_t> version;  // absent when absent or not an integer
  bool has_collections = false;    // "collections" is an object
  std::set<std::string> collections;  // the collections the file holds (as lists)
};

// Called for each row of a wanted collection, in file order, with its 1-based position in its collection. An error
// stops the reading and is returned as it is.
using ConfigDbRowVisitor = std::function<Status(const std::string& collection, size_t position, Json& row)>;

// Reads the document from `in`. Rows of the collections in `wanted` are built one at a time and handed to `visit`;
// the rows of other collections are skipped unbuilt. Refused (plain errors of kind kInvalidInput): text that is no
// JSON, a document that is not an object or whose "collections" is not an object of lists, a collection named twice,
// a row of a wanted collection that is not an object ("集合 <c> 的第 <n> 行不是对象"), nesting deeper than
// `max_depth` anywhere in the document.
Result<ConfigDbFileInfo> ReadConfigDbFile(std::istream& in, const std::set<std::string>& wanted, int max_depth,
                                          const ConfigDbRowVisitor& visit);

// Writes the document in order through a sink: the rows of each collection as they come, then the closing keys.
// A sink error ends the writing and is returned by every later call.
class ConfigDbWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit ConfigDbWriter(Sink sink);

  // Collections in the order given, each once; rows between BeginCollection and the next BeginCollection or End.
  Status BeginCollection(std::string_view name);
  Status Row(const Json& row);
  Status End(std::string_view project, std::string_view export_time);

 private:
  Status Put(std::string_view text);

  Sink sink_;
  Status state_;
  bool started_ = false;
  bool in_collection_ = false;
  bool first_collection_ = true;
  bool first_row_ = true;
};

}  // namespace core::system
