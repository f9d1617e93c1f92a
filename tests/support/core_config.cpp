/*
 * Builds a process configuration as one JSON tree in doc_, edits it by dotted path and prints it
 * as YAML. The constructor fills the App section with the shared keys, and Set, Erase and Merge
 * find their place in the tree through Section. The database methods all end in Set on App.Gorm,
 * so the last one called decides the store. Yaml renders the tree as it is at that moment, so
 * edits made after Write do not reach the file already written.
 */
#include "support/core_config.h"

#include <yaml-cpp/yaml.h>

#include <stdexcept>

#include "support/process.h"

namespace core::testing {
namespace {

using Doc = CoreConfig::Doc;

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With <= rather than <, a trailing dot still yields its empty last part: "A." gives "A" and "".
  // An empty path would give one empty key, which is why Section returns before splitting it.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    parts.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// The section at the path, made on the way when `make` (a key holding a non-section is replaced by one).
Doc* Section(Doc& doc, std::string_view path, bool make) {
  Doc* at = &doc;
  if (path.empty()) return at;
  for (const auto& key : Split(path)) {
    if (!at->is_object()) {
      if (!make) return nullptr;
      *at = Doc::object();
    }
    if (!at->contains(key)) {
      // Lookups without `make` leave the tree untouched, so Erase on an unknown path adds no empty
      // sections.
      if (!make) return nullptr;
      (*at)[key] = Doc::object();
    }
    at = &(*at)[key];
  }
  return at;
}

Doc FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Doc o = Doc::object();
      for (auto it = n.begin(); it != n.end(); ++it) o[it->first.as<std::string>()] = FromYaml(it->second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      Doc a = Doc::array();
      for (auto it = n.begin(); it != n.end(); ++it) a.push_back(FromYaml(*it));
      return a;
    }
    case YAML::NodeType::Scalar:
      // The scalar's text is kept without guessing a type: `Level: 5` becomes the string "5", and
      // `true` becomes "true".
      return n.Scalar();
    default:
      return nullptr;
  }
}

// Only sections merge; lists and scalars are replaced whole. Merging `Log: {Level: 5}` into a Log
// with Level 4 and Format text gives Level "5" and keeps Format.
void MergeInto(Doc& dst, const Doc& src) {
  if (src.is_null() && dst.is_object()) return;
  if (!dst.is_object() || !src.is_object()) {
    dst = src;
    return;
  }
  for (auto it = src.begin(); it != src.end(); ++it) {
    // A null is passed down only when a section is there to be kept. Over a scalar, a list or a
    // missing key it is stored as null.
    if (dst.contains(it.key()) && dst[it.key()].is_object() && (it->is_object() || it->is_null())) {
      MergeInto(dst[it.key()], *it);
    } else {
      dst[it.key()] = *it;
    }
  }
}

// Sections as indented blocks; scalars and lists in their JSON form, which YAML reads as flow values.
void Emit(const Doc& doc, int indent, std::string& out) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    out.append(static_cast<size_t>(indent), ' ');
    out += Doc(it.key()).dump();
    out += ':';
    // An empty section takes the other branch and prints as {}, since a bare `Key:` would be read
    // back as null.
    if (it->is_object() && !it->empty()) {
      out += '\n';
      Emit(*it, indent + 2, out);
    } else {
      out += ' ';
      out += it->dump();
      out += '\n';
    }
  }
}

}  // namespace

PgConn PgConn::Shared() {
  PgConn pg;
  pg.host = Env("CORE_TEST_PG_HOST", "127.0.0.1");
  pg.port = Env("CORE_TEST_PG_PORT", "55432");
  pg.user = Env("CORE_TEST_PG_USER", "postgres");
  pg.password = Env("CORE_TEST_PG_PASSWORD", "");
  pg.db = Env("CORE_TEST_PG_DB", "postgres");
  return pg;
}

CoreConfig::CoreConfig(const std::string& name, int http, int grpc) {
  doc_["App"] = Doc{
      {"ServerName", name},
      {"RunMode", "test"},
      {"Log", {{"Level", 4}, {"Format", "text"}, {"Output", "stdout"}}},
      {"Etcd", {{"Endpoints", {Env("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:52379")}}, {"DialTimeout", 5}}},
      {"EtcdConfig", "/core-test/config/"},
      {"JWTAuth",
       {{"Enable", true},
        {"SigningMethod", "HS512"},
        {"SigningKey", "test-signing-key"},
        {"Expired", 3600},
        {"RedisPrefix", "jwt:"}}},
      {"Redis", {{"Addrs", {Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379")}}}},
      {"Server",
       {{"HTTP", {{"Host", "127.0.0.1"}, {"Port", http}, {"Timeout", 30}}},
        {"GRPC", {{"Host", "127.0.0.1"}, {"Port", grpc}, {"Timeout", 30}}}}},
      {"Root", {{"UserName", "root"}}},
      {"MQ",
       {{"MQType", "MQTT"},
        {"MQTT",
         {{"Host", Env("CORE_TEST_MQTT_HOST", "127.0.0.1")},
          {"Port", Env("CORE_TEST_MQTT_PORT", "51883")},
          {"ClientIdPrefix", "coretest"}}}}},
  };
}

CoreConfig& CoreConfig::Set(std::string_view path, Doc value) {
  auto dot = path.rfind('.');
  Doc* parent = Section(doc_, dot == std::string_view::npos ? std::string_view{} : path.substr(0, dot), true);
  (*parent)[std::string(dot == std::string_view::npos ? path : path.substr(dot + 1))] = std::move(value);
  return *this;
}

CoreConfig& CoreConfig::Erase(std::string_view path) {
  auto dot = path.rfind('.');
  Doc* parent = Section(doc_, dot == std::string_view::npos ? std::string_view{} : path.substr(0, dot), false);
  // Section returns the last value whatever its kind, and erasing by key from a scalar or list
  // would throw.
  if (parent && parent->is_object())
    parent->erase(std::string(dot == std::string_view::npos ? path : path.substr(dot + 1)));
  return *this;
}

CoreConfig& CoreConfig::Merge(const std::string& yaml, std::string_view under) {
  Doc add = FromYaml(YAML::Load(yaml));
  // Empty text or only YAML comments parse to null and change nothing, not even creating the
  // section at `under`.
  if (add.is_null()) return *this;
  // Thrown before Section runs, so a rejected list or scalar leaves the tree as it was.
  if (!add.is_object()) throw std::invalid_argument("the configuration text is no section: " + yaml);
  MergeInto(*Section(doc_, under, true), add);
  return *this;
}

CoreConfig& CoreConfig::Sqlite(const std::string& file) {
  // Set replaces the whole App.Gorm value, so no keys of a previously chosen database remain
  // beside the new ones.
  return Set("App.Gorm", Doc{{"DBType", "sqlite3"}, {"Sqlite3", {{"Path", file}}}});
}

CoreConfig& CoreConfig::Database(const std::string& dialect, const std::string& sqlite_file) {
  if (dialect == "postgres") return Postgres(PgConn::Shared());
  if (dialect == "mysql") {
    return Set("App.Gorm", Doc{{"DBType", "mysql"},
                               {"MaxIdleConns", 4},
                               {"MySQL",
                                {{"Host", Env("CORE_TEST_MYSQL_HOST", "127.0.0.1")},
                                 {"Port", Env("CORE_TEST_MYSQL_PORT", "53306")},
                                 {"User", Env("CORE_TEST_MYSQL_USER", "core")},
                                 {"Password", Env("CORE_TEST_MYSQL_PASSWORD", "")},
                                 {"Parameters", "charset=utf8mb4&parseTime=True&loc=Local"}}}});
  }
  return Sqlite(sqlite_file);
}

CoreConfig& CoreConfig::Postgres(const PgConn& pg, int max_idle) {
  Doc gorm{{"DBType", "postgres"}};
  // Zero is still written as a value; only a negative number leaves the key out.
  if (max_idle >= 0) gorm["MaxIdleConns"] = max_idle;
  gorm["Postgres"] = Doc{{"Host", pg.host},         {"Port", pg.port}, {"User", pg.user},
                         {"Password", pg.password}, {"DBName", pg.db}, {"SSLMode", "disable"}};
  return Set("App.Gorm", std::move(gorm));
}

CoreConfig& CoreConfig::Locales() { return Set("App.LocaleDir", std::string(CORE_SOURCE_DIR) + "/configs/locales"); }

std::string CoreConfig::Yaml() const {
  std::string out;
  Emit(doc_, 0, out);
  return out;
}

std::string CoreConfig::Write(const TempDir& dir, const std::string& file) const { return dir.Write(file, Yaml()); }

}  // namespace core::testing
