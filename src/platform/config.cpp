#include "platform/config.h"


#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <type_traits>

#include "frame/etcd/etcd.h"

extern char** environ;

namespace core::platform {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---- the record as a store document --------------------------------------------------------------------------

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class StoreWriter {
 public:
  explicit StoreWriter(Json& out) : out_(out) {}
  template <class T>
  void operator()(const char* name, T& field) {
    // Only keys that hold a value: a loaded store has no entry for what no source set.
    Json v = Value(field);
    if (!IsZero(v)) out_[Lower(name)] = std::move(v);
  }
  static bool IsZero(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: return true;
      case Json::value_t::string: return v.get_ref<const std::string&>().empty();
      case Json::value_t::boolean: return !v.get<bool>();
      case Json::value_t::number_integer: return v.get<int64_t>() == 0;
      case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
      case Json::value_t::number_float: return v.get<double>() == 0;
      case Json::value_t::object:
      case Json::value_t::array: return v.empty();
      default: return false;
    }
  }
  template <class T>
  static Json Value(T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
      return Json(v);
    } else if constexpr (IsOptional<T>::value) {
      return v ? Value(*v) : Json(nullptr);
    } else if constexpr (IsVector<T>::value) {
      Json a = Json::array();
      for (auto& e : v) a.push_back(Value(e));
      return a;
    } else if constexpr (IsMap<T>::value) {
      Json o = Json::object();
      for (auto& [k, e] : v) o[Lower(k)] = Value(e);  // map entries are kept as they are, empty or not
      return o;
    } else {
      Json o = Json::object();
      StoreWriter w(o);
      v.Visit(w);
      return o;
    }
  }

 private:
  Json& out_;
};

void StoreMerge(Json& dst, const Json& src);

// Two keys that differ only by case land on one key, merged by the store's rule: maps merge, and a map is never
// replaced by a value that is not one.
Json Lowered(const Json& v) {
  if (!v.is_object()) return v;
  Json o = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    Json lv = Lowered(it.value());
    auto key = Lower(it.key());
    auto d = o.find(key);
    if (d == o.end()) {
      o[key] = std::move(lv);
    } else if (d->is_object()) {
      if (lv.is_object()) StoreMerge(*d, lv);
    } else {
      *d = std::move(lv);
    }
  }
  return o;
}

// The store's merge: keys already lowered on both sides.
void StoreMerge(Json& dst, const Json& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = dst.find(it.key());
    if (d == dst.end()) {
      dst[it.key()] = it.value();
      continue;
    }
    if (d->is_object()) {
      if (it->is_object()) StoreMerge(*d, *it);
      continue;  // a section is never replaced by a value that is not one
    }
    *d = it.value();
  }
}

// ---- the loaded tree -------------------------------------------------------------------------------------------

// The later source wins under the same key; maps merge key by key (keys compared exactly).
void TreeMerge(Json& dst, const Json& src) {
  if (!dst.is_object() || !src.is_object()) {
    dst = src;
    return;
  }
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = dst.find(it.key());
    if (d != dst.end() && d->is_object() && it->is_object()) {
      TreeMerge(*d, *it);
    } else {
      dst[it.key()] = it.value();
    }
  }
}

// The format is named by the extension of the key's last path segment.
Result<Json> DecodeValue(const std::string& key, const std::string& value) {
  auto base = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : Lower(base.substr(dot + 1));
  if (ext == "json" || ext == "yaml" || ext == "yml") return config::ParseDocument(value, ext == "yml" ? "yaml" : ext, key);
  return Fail(Errorf(fmt::format("unsupported key: {} format: {}", key, ext)));
}

Json EnvTree(const std::vector<std::string>& entries) {
  Json out = Json::object();
  for (const auto& kv : entries) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = kv.substr(0, eq);
    if (name[0] == '_') name.erase(0, 1);
    if (name.empty()) continue;
    Json leaf = kv.substr(eq + 1);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      auto d = name.find('.', start);
      parts.push_back(name.substr(start, d == std::string::npos ? std::string::npos : d - start));
      if (d == std::string::npos) break;
      start = d + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      Json o = Json::object();
      o[*it] = std::move(leaf);
      leaf = std::move(o);
    }
    TreeMerge(out, leaf);
  }
  return out;
}

const Json* Lookup(const Json& tree, std::string_view dotted) {
  const Json* cur = &tree;
  size_t start = 0;
  while (true) {
    auto d = dotted.find('.', start);
    auto part = std::string(dotted.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (d == std::string_view::npos) return cur;
    start = d + 1;
  }
}

std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Replaces every ${name} and ${name:default} of one text.
std::string Resolve(const std::string& text, const Json& tree) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto open = text.find("${", i);
    if (open == std::string::npos) break;
    auto close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string inner = text.substr(open + 2, close - open - 2);
    std::string name = inner, def;
    if (auto colon = inner.find(':'); colon != std::string::npos) {
      name = inner.substr(0, colon);
      def = inner.substr(colon + 1);
    }
    const Json* v = Lookup(tree, name);
    out += v ? ValueText(*v) : def;
    i = close + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}

void ResolveAll(Json& v, const Json& tree) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.find("${") != std::string::npos) v = Resolve(s, tree);
  } else if (v.is_structured()) {
    for (auto& e : v) ResolveAll(e, tree);
  }
}

// ---- laying the section over the configuration ---------------------------------------------------------------

Json ConfigDocument(const Config& c) {
  Json services = Json::object();
  for (const auto& [name, s] : c.services) services[name] = Json{{"metadata", Json(s.metadata)}};
  return Json{{"etcdConfig", c.etcdConfig}, {"metadata", Json(c.metadata)}, {"services", services},
              {"type", c.type},             {"projectId", c.projectId},     {"ak", c.ak},
              {"sk", c.sk},                 {"timeout", c.timeout}};
}

bool IsEmpty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0;
    case Json::value_t::object:
    case Json::value_t::array:
      return v.empty();
    default:
      return false;
  }
}

// Adds the section's entries without replacing what the document already holds.
void Fill(Json& doc, const Json& section) {
  for (auto it = section.begin(); it != section.end(); ++it) {
    auto d = doc.find(it.key());
    if (d == doc.end() || IsEmpty(*d)) {
      doc[it.key()] = it.value();
    } else if (d->is_object() && it->is_object()) {
      Fill(*d, *it);
    }
  }
}

std::string JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    default:
      return "number";
  }
}

Error Mismatch(const Json& v, const std::string& field, const std::string& type) {
  return Errorf(fmt::format("json: cannot unmarshal {} into field Config.{} of type {}", JsonKind(v), field, type));
}

Status DecodeText(const Json& v, const std::string& field, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(Mismatch(v, field, "string"));
  out = v.get<std::string>();
  return Ok();
}

Status DecodeStringMap(const Json& v, const std::string& field, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return Fail(Mismatch(v, field, "map[string]string"));
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return Fail(Mismatch(*it, field, "string"));
    m[it.key()] = it->get<std::string>();
  }
  out = std::move(m);
  return Ok();
}

Status DecodeConfig(const Json& doc, Config& c) {
  // Keys in byte order; where two keys name one field, the later one wins.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& k = it.key();
    const auto& v = it.value();
    Status st = Ok();
    if (IEquals(k, "etcdConfig")) {
      st = DecodeText(v, "etcdConfig", c.etcdConfig);
    } else if (IEquals(k, "metadata")) {
      st = DecodeStringMap(v, "metadata", c.metadata);
    } else if (IEquals(k, "services")) {
      if (v.is_null()) {
        c.services.clear();
      } else if (!v.is_object()) {
        st = Fail(Mismatch(v, "services", "map[string]Service"));
      } else {
        std::map<std::string, ServiceConfig> m;
        for (auto s = v.begin(); s != v.end() && st; ++s) {
          ServiceConfig sc;
          if (s->is_object()) {
            for (auto f = s->begin(); f != s->end() && st; ++f) {
              if (IEquals(f.key(), "metadata")) st = DecodeStringMap(*f, "services.metadata", sc.metadata);
            }
          } else if (!s->is_null()) {
            st = Fail(Mismatch(*s, "services", "Service"));
          }
          m[s.key()] = std::move(sc);
        }
        if (st) c.services = std::move(m);
      }
    } else if (IEquals(k, "type")) {
      st = DecodeText(v, "type", c.type);
    } else if (IEquals(k, "projectId")) {
      st = DecodeText(v, "projectId", c.projectId);
    } else if (IEquals(k, "ak")) {
      st = DecodeText(v, "ak", c.ak);
    } else if (IEquals(k, "sk")) {
      st = DecodeText(v, "sk", c.sk);
    } else if (IEquals(k, "timeout")) {
      if (v.is_number_unsigned()) {
        c.timeout = v.get<uint64_t>();
      } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        c.timeout = static_cast<uint64_t>(v.get<int64_t>());
      } else if (!v.is_null()) {
        st = Fail(Mismatch(v, "timeout", "uint64"));
      }
    }
    if (!st) return st;
  }
  return Ok();
}

// A plain error whose text is the prefix followed by the cause's text.
Error Wrapped(const char* prefix, const Error& cause) { return Errorf(std::string(prefix) + cause.Text()); }

// The keys of a selection-metadata map. Its values are never written: they may come from the config centre through
// a placeholder and hold a secret (a private key, a password).
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
  }
  return out + "]";
}

}  // namespace

JsonSettingsStore::JsonSettingsStore(Json doc) : doc_(Lowered(doc.is_object() ? doc : Json::object())) {}

Status JsonSettingsStore::Merge(const Json& doc) {
  if (!doc.is_object()) return Fail(Errorf("配置文档不是对象"));
  std::lock_guard lk(mu_);
  StoreMerge(doc_, Lowered(doc));
  return Ok();
}

Json JsonSettingsStore::Section(std::string_view dotted) const {
  std::lock_guard lk(mu_);
  const Json* v = Lookup(doc_, Lower(dotted));
  return v ? *v : Json(nullptr);
}

Json JsonSettingsStore::Document() const {
  std::lock_guard lk(mu_);
  return doc_;
}

Json StoreDocument(const config::Config& record) {
  config::Config copy = record;
  return StoreWriter::Value(copy);
}

SettingsStore& ProcessSettingsStore() {
  static JsonSettingsStore store(StoreDocument(config::C()));
  return store;
}

Result<Config> EffectiveConfig(etcd::Client& cli, Config cfg, SettingsStore& store,
                               const std::vector<std::string>* environ_entries) {
  // The config-centre key.
  if (cfg.etcdConfig.empty()) cfg.etcdConfig = std::string(kDefaultEtcdConfig);

  // 2 and 3. The config centre first, the environment over it, then the placeholders.
  Json tree = Json::object();
  {
    Ctx ctx = Ctx().WithTimeout(std::chrono::seconds(30));
    auto got = cli.GetPrefix(ctx, cfg.etcdConfig);
    if (!got) return Fail(Wrapped("加载配置中心错误, ", got.error()));
    for (const auto& kv : got->kvs) {
      auto doc = DecodeValue(kv.key, kv.value);
      if (!doc) return Fail(Wrapped("加载配置中心错误, ", doc.error()));
      TreeMerge(tree, *doc);
    }
  }
  std::vector<std::string> own_env;
  if (environ_entries == nullptr) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) own_env.emplace_back(*e);
    environ_entries = &own_env;
  }
  TreeMerge(tree, EnvTree(*environ_entries));
  Json resolved = tree;
  ResolveAll(resolved, tree);

  // 4 and 5. Into the store.
  if (auto st = store.Merge(resolved); !st) return Fail(Wrapped("合并配置错误, ", st.error()));

  // 6 and 7. The store's section fills what the configuration left empty.
  Json section = store.Section("App.API");
  if (section.is_object() && !section.empty()) {
    Json doc = ConfigDocument(cfg);
    Fill(doc, section);
    Config out;
    if (auto st = DecodeConfig(doc, out); !st) return Fail(Wrapped("复制结构配置错误, ", st.error()));
    cfg = std::move(out);
  }

  // The default time limit.
  if (cfg.timeout == 0) cfg.timeout = kDefaultTimeoutSeconds;
  return cfg;
}

std::string ConfigText(const Config& c) {
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, s] : c.services) {
    if (!first) services += ' ';
    first = false;
    services += name + ":{Metadata:" + MapText(s.metadata) + "}";
  }
  services += "]";
  return fmt::format("{{EtcdConfig:{} Metadata:{} Services:{} Type:{} ProjectId:{} AK:{} SK:{} Timeout:{}}}",
                     c.etcdConfig, MapText(c.metadata), services, c.type, c.projectId, c.ak,
                     c.sk.empty() ? "" : config::kSecretMask, c.timeout);
}

const std::map<std::string, std::string>& SelectionMetadata(const Config& cfg, const std::string& service_name) {
  auto it = cfg.services.find(service_name);
  if (it != cfg.services.end() && !it->second.metadata.empty()) return it->second.metadata;
  return cfg.metadata;
}

std::chrono::seconds CallTimeout(const Config& cfg) {
  return std::chrono::seconds(cfg.timeout == 0 ? 60 : static_cast<int64_t>(cfg.timeout));
}

}  // namespace core::platform
