/*
 * Reads a configuration export as a stream of parser events and writes one back as pieces of text.
 * ReadConfigDbFile feeds the input to ReaderSax, which uses the nesting depth to tell the
 * document's frame from row content and hands each wanted row to the visitor as soon as its object
 * closes. Rows therefore reach the visitor before the rest of the file has been checked, so a
 * refusal can follow rows already handled. ConfigDbWriter tracks which brackets and commas are
 * still owed, and expects BeginCollection before its Row calls and one End last.
 */
#include "system/config_db_stream.h"

#include <fmt/format.h>

#include "util/json_text.h"

namespace core::system {
namespace {

constexpr const char* kNotAnExport = "导入文件不是有效的配置导出文件";

// Levels of the document: 1 the root object, 2 "collections", 3 a collection's list, 4 a row.
constexpr int kRootLevel = 1;
constexpr int kCollectionsLevel = 2;
constexpr int kListLevel = 3;
constexpr int kRowLevel = 4;

// An event falls into one of three states: inside a row (row_ set, forwarded to the row's parser),
// inside a skipped value (skip_base_ nonzero, ignored), or in the frame, where depth_ picks the
// rule. In {"collections":{"a":[{"x":[1]}]}} the containers open at depths 1, 2, 3, 4 and 5.
class ReaderSax {
 public:
  ReaderSax(const std::set<std::string>& wanted, int max_depth, const ConfigDbRowVisitor& visit)
      : wanted_(wanted), max_depth_(max_depth), visit_(visit) {}

  bool null() { return Scalar([](auto& d) { return d.null(); }); }
  bool boolean(bool v) { return Scalar([&](auto& d) { return d.boolean(v); }); }
  bool number_integer(Json::number_integer_t v) {
    if (!row_ && skip_base_ == 0 && depth_ == kRootLevel && root_key_ == "version") info_.version = v;
    return Scalar([&](auto& d) { return d.number_integer(v); });
  }
  // The parser reports non-negative integers here and negative ones through number_integer, so
  // version 1 arrives this way. A value above INT64_MAX leaves the version unset.
  bool number_unsigned(Json::number_unsigned_t v) {
    if (!row_ && skip_base_ == 0 && depth_ == kRootLevel && root_key_ == "version" && v <= INT64_MAX) {
      info_.version = static_cast<int64_t>(v);
    }
    return Scalar([&](auto& d) { return d.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return Scalar([&](auto& d) { return d.number_float(v, s); });
  }
  bool string(std::string& v) {
    if (!row_ && skip_base_ == 0 && depth_ == kRootLevel && root_key_ == "format") info_.format = v;
    return Scalar([&](auto& d) { return d.string(v); });
  }
  bool binary(Json::binary_t& v) { return Scalar([&](auto& d) { return d.binary(v); }); }

  bool start_object(std::size_t n) { return Open(true, n); }
  bool start_array(std::size_t n) { return Open(false, n); }
  bool end_object() { return Close(true); }
  bool end_array() { return Close(false); }

  bool key(std::string& k) {
    if (row_) return row_->key(k);
    if (skip_base_ != 0) return true;
    // Remembered until the value arrives, since value events carry no name.
    if (depth_ == kRootLevel) root_key_ = k;
    if (depth_ == kCollectionsLevel) collection_ = k;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (!error_) error_ = KindError(ErrorKind::kInvalidInput, fmt::format("{}: {}", kNotAnExport, ex.what()));
    return false;
  }

  const std::optional<Error>& error() const { return error_; }
  ConfigDbFileInfo& info() { return info_; }

 private:
  bool Refuse(std::string text) {
    if (!error_) error_ = KindError(ErrorKind::kInvalidInput, std::move(text));
    return false;
  }

  template <class F>
  bool Scalar(F&& to_dom) {
    if (row_) return to_dom(*row_);
    if (skip_base_ != 0) return true;
    switch (depth_) {
      case 0:
        return Refuse(kNotAnExport);
      case kRootLevel:
        if (root_key_ == "collections") return Refuse(kNotAnExport);
        return true;
      case kCollectionsLevel:
        return Refuse(fmt::format("导入文件中的集合 {} 不是列表", collection_));
      case kListLevel:
        // Scalars count as positions too, so for a wanted list [{}, 5] the message names row 2.
        ++position_;
        if (wanted_collection_) return Refuse(fmt::format("集合 {} 的第 {} 行不是对象", collection_, position_));
        return true;
      default:
        return true;
    }
  }

  bool Open(bool object, std::size_t n) {
    // Counted before the row and skip checks, so the limit also covers values that are never
    // built, and Close can decrement for every container.
    if (++depth_ > max_depth_) return Refuse(util::JsonDepthErrorText(max_depth_));
    if (row_) return object ? row_->start_object(n) : row_->start_array(n);
    if (skip_base_ != 0) return true;
    switch (depth_) {
      case kRootLevel:
        if (!object) return Refuse(kNotAnExport);
        return true;
      case kCollectionsLevel:
        if (root_key_ != "collections") return Skip();
        if (!object) return Refuse(kNotAnExport);
        info_.has_collections = true;
        return true;
      case kListLevel:
        if (object) return Refuse(fmt::format("导入文件中的集合 {} 不是列表", collection_));
        // The set doubles as the duplicate check, which also covers collections that are not
        // wanted.
        if (!info_.collections.insert(collection_).second) {
          return Refuse(fmt::format("导入文件中的集合 {} 出现了多次", collection_));
        }
        wanted_collection_ = wanted_.contains(collection_);
        position_ = 0;
        return true;
      case kRowLevel:
        ++position_;
        if (!wanted_collection_) return Skip();
        if (!object) return Refuse(fmt::format("集合 {} 的第 {} 行不是对象", collection_, position_));
        row_json_ = Json();
        // The parser writes through a reference to row_json_, hence the fresh value above; false
        // makes it record errors instead of throwing.
        row_.emplace(row_json_, false);
        return row_->start_object(n);
      default:
        return Skip();
    }
  }

  bool Close(bool object) {
    if (row_) {
      bool ok = object ? row_->end_object() : row_->end_array();
      // Compares the depth before the decrement: a container nested in the row closes at 5 or
      // more, while 4 means the row itself is complete.
      if (depth_-- == kRowLevel) {
        // The parser still refers to row_json_, so it goes before the value is moved out. Clearing
        // row_ also returns the reader to list handling.
        row_.reset();
        Json row = std::move(row_json_);
        if (auto st = visit_(collection_, position_, row); !st) {
          if (!error_) error_ = st.error();
          return false;
        }
      }
      return ok;
    }
    // Only the container that began the skip ends it; those nested in it close at a greater depth.
    if (skip_base_ != 0 && depth_ == skip_base_) skip_base_ = 0;
    if (depth_ == kListLevel) wanted_collection_ = false;
    --depth_;
    return true;
  }

  bool Skip() {
    skip_base_ = depth_;
    return true;
  }

  // wanted_ and visit_ are borrowed from the caller of ReadConfigDbFile, so a reader must not
  // outlive that call.
  const std::set<std::string>& wanted_;
  int max_depth_;
  const ConfigDbRowVisitor& visit_;
  int depth_ = 0;
  int skip_base_ = 0;  // the level of the container being skipped; 0 when none
  std::string root_key_;
  std::string collection_;
  bool wanted_collection_ = false;
  size_t position_ = 0;
  Json row_json_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> row_;
  std::optional<Error> error_;
  ConfigDbFileInfo info_;
};

}  // namespace

// ConfigDbWriter puts "format" and "version" after the collections, so for its files a caller can
// check them only once the rows have been visited.
Result<ConfigDbFileInfo> ReadConfigDbFile(std::istream& in, const std::set<std::string>& wanted, int max_depth,
                                          const ConfigDbRowVisitor& visit) {
  // Zero or less selects the default. A limit of 2 is raised to 5, which leaves a row one level of
  // nested containers.
  if (max_depth <= 0) max_depth = util::kJsonMaxDepth;
  // The rows sit four levels down; a limit below that could not read any export.
  max_depth = std::max(max_depth, kRowLevel + 1);
  ReaderSax sax(wanted, max_depth, visit);
  bool ok = false;
  try {
    ok = Json::sax_parse(in, &sax);
  } catch (const std::exception& e) {
    return Fail(KindError(ErrorKind::kInvalidInput, fmt::format("{}: {}", kNotAnExport, e.what())));
  }
  // Looked at before ok: a callback that stops the parse only makes sax_parse return false, and
  // the reason, such as the visitor's own error, is kept in the reader.
  if (sax.error()) return Fail(*sax.error());
  if (!ok) return Fail(KindError(ErrorKind::kInvalidInput, kNotAnExport));
  return std::move(sax.info());
}

ConfigDbWriter::ConfigDbWriter(Sink sink) : sink_(std::move(sink)) {}

Status ConfigDbWriter::Put(std::string_view text) {
  // Once the sink has failed it is not called again, so no text follows the gap.
  if (!state_) return state_;
  state_ = sink_(text);
  return state_;
}

Status ConfigDbWriter::BeginCollection(std::string_view name) {
  // The previous list is closed here, not after its last row. Collection a with two rows, then b
  // with none, gives {"collections":{"a":[row,row],"b":[ and End supplies the final bracket.
  std::string out = started_ ? "" : "{\"collections\":{";
  started_ = true;
  if (in_collection_) out += "]";
  if (!first_collection_) out += ",";
  first_collection_ = false;
  util::AppendJsonString(out, name);
  out += ":[";
  in_collection_ = true;
  first_row_ = true;
  return Put(out);
}

Status ConfigDbWriter::Row(const Json& row) {
  std::string out = first_row_ ? "" : ",";
  first_row_ = false;
  out += util::JsonEncode(row);
  return Put(out);
}

Status ConfigDbWriter::End(std::string_view project, std::string_view export_time) {
  // Without any collection this still opens the object, so the result starts with
  // {"collections":{} and stays valid JSON.
  std::string out = started_ ? "" : "{\"collections\":{";
  started_ = true;
  if (in_collection_) out += "]";
  in_collection_ = false;
  out += "},\"exportTime\":";
  util::AppendJsonString(out, export_time);
  out += ",\"format\":";
  util::AppendJsonString(out, kConfigDbFormat);
  out += ",\"project\":";
  util::AppendJsonString(out, project);
  out += ",\"version\":" + std::to_string(kConfigDbVersion) + "}";
  return Put(out);
}

}  // namespace core::system
