#include "frame/config/config.h"
#include "frame/base/codes.h"
#include "frame/config/config_keys.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include "frame/log/log.h"
#include "util/json_text.h"

extern char** environ;

namespace core::config {
namespace {

namespace fs = std::filesystem;

Config g_config;
Json g_store = Json::object();  // the settings store: every load is merged into it
SharedReader g_shared_reader;
std::once_flag g_load_once;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Finds a key of an object without regard to case.
Json::iterator IFind(Json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (IEquals(it.key(), key)) return it;
  }
  return obj.end();
}
const Json* IGet(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (IEquals(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Merges src into dst key by key, src winning; sections merge recursively, keys match without regard to case.
void Merge(Json& dst, const Json& src) {
  if (!dst.is_object() || !src.is_object()) {
    dst = src;
    return;
  }
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = IFind(dst, it.key());
    if (d != dst.end() && d->is_object() && it->is_object()) {
      Merge(*d, *it);
      continue;
    }
    if (d != dst.end()) dst.erase(d);
    dst[it.key()] = *it;
  }
}

// ---- sources -------------------------------------------------------------------------------------------------

Json FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (auto it = n.begin(); it != n.end(); ++it) o[it->first.as<std::string>()] = FromYaml(it->second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (auto it = n.begin(); it != n.end(); ++it) a.push_back(FromYaml(*it));
      return a;
    }
    case YAML::NodeType::Scalar:
      return n.Scalar();
    default:
      return nullptr;
  }
}

Json FromXml(const pugi::xml_node& n) {
  bool has_elements = false;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) has_elements = true;
  }
  if (!has_elements) return std::string(n.text().get());
  Json o = Json::object();
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    Json v = FromXml(c);
    auto it = o.find(c.name());
    if (it == o.end()) {
      o[c.name()] = std::move(v);
    } else {
      // A repeated element is a list.
      if (!it->is_array()) *it = Json::array({*it});
      it->push_back(std::move(v));
    }
  }
  return o;
}

}  // namespace

namespace {

// Line and column (both from 1) of a byte offset of the text.
std::pair<size_t, size_t> LineColumn(const std::string& text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// A parse failure names the source and the position only: the parsers' own texts quote the input around the fault,
// and a configuration holds passwords and keys.
Error ParseError(const std::string& name, const char* format, size_t line, size_t column) {
  return Errorf(fmt::format("{}: {} 语法错误，第 {} 行第 {} 列", name, format, line, column));
}

}  // namespace

Result<Json> ParseDocument(const std::string& text, const std::string& ext, const std::string& name) {
  if (ext == "json") {
    auto parsed = util::ParseJson(text);
    if (!parsed) {
      const Error& e = parsed.error();
      if (!e.data.is_object()) return Fail(Errorf(fmt::format("{}: {}", name, e.Text())));  // too deep
      // `byte` is the position just past the character that failed (0 when the text ended early).
      size_t byte = e.data.value("byte", size_t{0});
      auto [line, column] = LineColumn(text, byte > 0 ? byte - 1 : text.size());
      return Fail(ParseError(name, "JSON", line, column));
    }
    auto j = std::move(*parsed);
    if (!j.is_object()) return Fail(Errorf(fmt::format("{}: JSON 内容不是对象", name)));
    return j;
  }
  if (ext == "yaml") {
    try {
      auto node = YAML::Load(text);
      Json j = FromYaml(node);
      if (j.is_null()) return Json::object();
      if (!j.is_object()) return Fail(Errorf(fmt::format("{}: YAML 内容不是映射", name)));
      return j;
    } catch (const YAML::Exception& e) {
      return Fail(ParseError(name, "YAML", static_cast<size_t>(std::max(0, e.mark.line)) + 1,
                             static_cast<size_t>(std::max(0, e.mark.column)) + 1));
    } catch (const std::exception&) {
      return Fail(Errorf(fmt::format("{}: YAML 内容无法读取", name)));
    }
  }
  if (ext == "xml") {
    pugi::xml_document doc;
    auto r = doc.load_string(text.c_str());
    if (!r) {
      auto [line, column] = LineColumn(text, static_cast<size_t>(std::max<ptrdiff_t>(0, r.offset)));
      return Fail(ParseError(name, "XML", line, column));
    }
    auto root = doc.document_element();
    if (!root) return Json::object();
    Json j = FromXml(root);
    if (!j.is_object()) j = Json::object();
    // The root element's name is not a key, except for a root named App: its children are the App section.
    if (IEquals(root.name(), "App")) return Json::object({{"App", std::move(j)}});
    return j;
  }
  return Fail(Errorf(fmt::format("source format \"{}\" of {} is not supported", ext, name)));
}

namespace {

Result<Json> ParseText(const std::string& text, const std::string& ext, const std::string& name) {
  return ParseDocument(text, ext, name);
}

std::string Extension(const std::string& name) {
  auto base = fs::path(name).filename().string();
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return base.substr(dot + 1);
}

Result<Json> ReadFileSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseText(ss.str(), Extension(path), path);
}

// The file at path, or every file of the directory whose name does not begin with ".".
Result<Json> ReadPath(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(path, ec)) {
      if (!e.is_regular_file()) continue;
      auto name = e.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    Json merged = Json::object();
    for (auto& f : files) {
      auto j = ReadFileSource(f);
      if (!j) return j;
      Merge(merged, *j);
    }
    return merged;
  }
  return ReadFileSource(path);
}

Json EnvSource(bool drop_leading_underscore) {
  Json out = Json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(kv.substr(0, eq));
    std::string value(kv.substr(eq + 1));
    if (drop_leading_underscore && !name.empty() && name[0] == '_') name.erase(0, 1);
    if (name.empty()) continue;
    // Split the name at dots into a key path.
    Json leaf = value;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      auto dot = name.find('.', start);
      parts.push_back(name.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      Json o = Json::object();
      o[*it] = std::move(leaf);
      leaf = std::move(o);
    }
    Merge(out, leaf);
  }
  return out;
}

// ---- value decoding -----------------------------------------------------------------------------------------

int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding. Returns the bytes decoded before the first invalid quantum and whether all was valid.
std::pair<std::string, bool> Base64Decode(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i < 4) return {out, false};
    int v[4];
    int pad = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = s[i + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0) {
        bad = true;
      } else {
        v[k] = B64Value(c);
        if (v[k] < 0) bad = true;
      }
    }
    if (bad) return {out, false};
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    i += 4;
    if (pad > 0 && i < s.size()) return {out, false};
  }
  return {out, true};
}

Status DecodeValues(Json& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) {
      if (auto st = DecodeValues(e); !st) return st;
    }
    return Ok();
  }
  if (!v.is_string()) return Ok();
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() >= 5 && s.starts_with("ENC(") && s.back() == ')') {
    v = Base64Decode(std::string_view(s).substr(4, s.size() - 5)).first;
    return Ok();
  }
  if (s.size() >= 5 && s.starts_with("AES(") && s.back() == ')') {
    auto key = DeploymentKey();
    if (!key) return Fail(key.error());
    if (key->empty()) return Fail(Errorf("未设置配置解密密钥(环境变量 CORE_CONFIG_KEY)"));
    auto plain = Decrypt(s.substr(4, s.size() - 5), *key);
    if (!plain) return Fail(plain.error());
    v = *plain;
  }
  return Ok();
}

// ---- decoding into the record --------------------------------------------------------------------------------

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string ScalarText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "1" : "0";
  if (j.is_null()) return "";
  return util::JsonEncode(j);
}

class Decoder {
 public:
  explicit Decoder(const Json& node, std::string path) : node_(node), path_(std::move(path)) {}

  template <class T>
  void operator()(const char* name, T& field) {
    if (!error_.empty()) return;
    const Json* v = IGet(node_, name);
    if (v == nullptr || v->is_null()) return;
    DecodeInto(*v, field, path_.empty() ? name : path_ + "." + name);
  }

  const std::string& error() const { return error_; }

  template <class T>
  void DecodeInto(const Json& v, T& out, const std::string& where) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_object() || v.is_array()) return Bad(where, "expected a text");
      out = ScalarText(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) out = v.get<bool>();
      else if (v.is_number()) out = v.get<double>() != 0;
      else if (v.is_string()) {
        auto s = v.get<std::string>();
        if (s.empty()) out = false;
        else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") out = true;
        else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") out = false;
        else Bad(where, "cannot parse '" + s + "' as bool");
      } else Bad(where, "expected a boolean");
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_boolean()) out = v.get<bool>() ? 1 : 0;
      else if (v.is_number_unsigned()) out = static_cast<T>(v.get<uint64_t>());
      else if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        if (std::is_unsigned_v<T> && n < 0) return Bad(where, "cannot parse negative value as unsigned");
        out = static_cast<T>(n);
      } else if (v.is_number_float()) out = static_cast<T>(v.get<double>());
      else if (v.is_string()) {
        auto s = v.get<std::string>();
        if (s.empty()) {
          out = 0;
          return;
        }
        T n{};
        auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Bad(where, "cannot parse '" + s + "' as a number");
        out = n;
      } else Bad(where, "expected a number");
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      DecodeInto(v, inner, where);
      out = inner;
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      out.clear();
      if (v.is_string()) {
        if constexpr (std::is_same_v<E, std::string>) {
          auto s = v.get<std::string>();
          if (s.empty()) return;
          size_t start = 0;
          while (true) {
            auto c = s.find(',', start);
            out.push_back(s.substr(start, c - start));
            if (c == std::string::npos) break;
            start = c + 1;
          }
          return;
        } else {
          return Bad(where, "expected a list");
        }
      }
      if (!v.is_array()) {
        // A single value stands for a list of one.
        E e{};
        DecodeInto(v, e, where);
        out.push_back(std::move(e));
        return;
      }
      for (size_t i = 0; i < v.size(); ++i) {
        E e{};
        DecodeInto(v[i], e, where + "[" + std::to_string(i) + "]");
        out.push_back(std::move(e));
      }
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return Bad(where, "expected a map");
      out.clear();
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::mapped_type e{};
        DecodeInto(*it, e, where + "." + it.key());
        out[it.key()] = std::move(e);
      }
    } else {
      if (!v.is_object()) return Bad(where, "expected a map");
      Decoder inner(v, where);
      out.Visit(inner);
      if (!inner.error().empty()) error_ = inner.error();
    }
  }

 private:
  void Bad(const std::string& where, const std::string& what) {
    if (error_.empty()) error_ = "'" + where + "' " + what;
  }
  const Json& node_;
  std::string path_;
  std::string error_;
};

// ---- printing -------------------------------------------------------------------------------------------------

class JsonWriter {
 public:
  JsonWriter(std::string& out, int depth) : out_(out), depth_(depth) {}

  template <class T>
  void operator()(const char* name, const T& field) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    Indent(depth_ + 1);
    util::AppendJsonString(out_, name);
    out_ += ": ";
    Write(field, IsSecretKey(name), depth_ + 1);
  }

  template <class T>
  void Write(const T& v, bool secret, int depth) {
    if constexpr (std::is_same_v<T, std::string>) {
      util::AppendJsonString(out_, secret && !v.empty() ? std::string(kSecretMask) : MaskCredentials(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(v);
    } else if constexpr (IsOptional<T>::value) {
      if (!v) out_ += "null";
      else Write(*v, secret, depth);
    } else if constexpr (IsVector<T>::value) {
      if (v.empty()) {
        out_ += "null";
        return;
      }
      out_ += "[";
      for (size_t i = 0; i < v.size(); ++i) {
        out_ += i ? ",\n" : "\n";
        Indent(depth + 1);
        Write(v[i], secret, depth + 1);
      }
      out_ += "\n";
      Indent(depth);
      out_ += "]";
    } else if constexpr (IsMap<T>::value) {
      if (v.empty()) {
        out_ += "null";
        return;
      }
      out_ += "{";
      bool first = true;
      for (auto& [k, e] : v) {
        out_ += first ? "\n" : ",\n";
        first = false;
        Indent(depth + 1);
        util::AppendJsonString(out_, k);
        out_ += ": ";
        Write(e, secret || IsSecretKey(k), depth + 1);
      }
      out_ += "\n";
      Indent(depth);
      out_ += "}";
    } else {
      out_ += "{";
      JsonWriter inner(out_, depth);
      const_cast<T&>(v).Visit(inner);
      if (!inner.first_) {
        out_ += "\n";
        Indent(depth);
      }
      out_ += "}";
    }
  }

 private:
  void Indent(int d) { out_.append(static_cast<size_t>(d), ' '); }
  std::string& out_;
  int depth_;
  bool first_ = true;
};

class GoWriter {
 public:
  explicit GoWriter(std::string& out) : out_(out) {}

  template <class T>
  void operator()(const char* name, const T& field) {
    if (!first_) out_ += ' ';
    first_ = false;
    out_ += name;
    out_ += ':';
    Write(field, IsSecretKey(name));
  }

  template <class T>
  void Write(const T& v, bool secret) {
    if constexpr (std::is_same_v<T, std::string>) {
      out_ += secret && !v.empty() ? std::string(kSecretMask) : MaskCredentials(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(v);
    } else if constexpr (IsOptional<T>::value) {
      if (!v) out_ += "<nil>";
      else Write(*v, secret);
    } else if constexpr (IsVector<T>::value) {
      out_ += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out_ += ' ';
        Write(v[i], secret);
      }
      out_ += ']';
    } else if constexpr (IsMap<T>::value) {
      out_ += "map[";
      bool first = true;
      for (auto& [k, e] : v) {
        if (!first) out_ += ' ';
        first = false;
        out_ += k;
        out_ += ':';
        Write(e, secret || IsSecretKey(k));
      }
      out_ += ']';
    } else {
      out_ += '{';
      GoWriter inner(out_);
      const_cast<T&>(v).Visit(inner);
      out_ += '}';
    }
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Collects the dotted key paths of a record's fields.
class KeyCollector {
 public:
  KeyCollector(std::vector<std::string>& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}

  template <class T>
  void operator()(const char* name, const T& field) {
    Add(prefix_.empty() ? std::string(name) : prefix_ + "." + name, field);
  }

 private:
  template <class T>
  void Add(const std::string& path, const T&) {
    if constexpr (std::is_class_v<T> && requires(T& t, KeyCollector& k) { t.Visit(k); }) {
      T sample{};
      KeyCollector inner(out_, path);
      sample.Visit(inner);
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_class_v<E> && requires(E& e, KeyCollector& k) { e.Visit(k); }) {
        Add(path + "[]", E{});
      } else {
        out_.push_back(path);
      }
    } else if constexpr (IsMap<T>::value) {
      using E = typename T::mapped_type;
      if constexpr (std::is_class_v<E> && requires(E& e, KeyCollector& k) { e.Visit(k); }) {
        Add(path + ".<name>", E{});
      } else {
        out_.push_back(path);
      }
    } else {
      out_.push_back(path);
    }
  }

  std::vector<std::string>& out_;
  std::string prefix_;
};

// Merges a load's map into the store and decodes the store into the record.
Status Apply(const Json& merged, Config& record, const char* merge_msg, const char* decode_msg) {
  Json store = g_store;
  try {
    Merge(store, merged);
  } catch (const std::exception& e) {
    return Fail(Errorf(fmt::format("{}{}", merge_msg, e.what())));
  }
  Config fresh;
  Decoder d(store, "");
  fresh.Visit(d);
  if (!d.error().empty()) return Fail(Errorf(fmt::format("{}{}", decode_msg, d.error())));
  g_store = std::move(store);
  record = std::move(fresh);
  return Ok();
}

Status LoadLocal(const std::string& path, Config& record, bool* decode_failed) {
  auto file = ReadPath(path);
  if (!file) return Fail(Errorf("config local load err, " + file.error().Text()));
  Json merged = std::move(*file);
  Merge(merged, EnvSource(false));
  if (auto st = DecodeValues(merged); !st) {
    *decode_failed = true;
    return Fail(Errorf("解析密码错误," + st.error().Text()));
  }
  return Apply(merged, record, "config local merge err, ", "config local unmarshal err, ");
}

Status LoadShared(const std::string& path, const EtcdParams& etcd, Config& record, bool* decode_failed) {
  if (etcd.endpoints.empty()) return Ok();
  if (!g_shared_reader) return Fail(Errorf("etcd conn err, etcd client unavailable"));
  if (etcd.prefix.empty()) return Fail(Errorf("get etcd config err, path invalid"));
  auto entries = g_shared_reader(etcd);
  if (!entries) {
    const auto& e = entries.error();
    return Fail(Errorf((e.connect_error ? "etcd conn err, " : "get etcd config err, ") + e.error.Text()));
  }
  Json merged = Json::object();
  for (auto& entry : *entries) {
    auto base = entry.key.substr(entry.key.rfind('/') + 1);
    auto j = ParseText(entry.value, Extension(base), entry.key);
    if (!j) return Fail(Errorf("config load err, " + j.error().Text()));
    Merge(merged, *j);
  }
  auto file = ReadPath(path);
  if (!file) return Fail(Errorf("config load err, " + file.error().Text()));
  Merge(merged, *file);
  Merge(merged, EnvSource(true));
  if (auto st = DecodeValues(merged); !st) {
    *decode_failed = true;
    return Fail(Errorf("解析密码错误," + st.error().Text()));
  }
  return Apply(merged, record, "config merge err, ", "config unmarshal err, ");
}

EtcdParams ParamsOf(const Config& c) {
  EtcdParams p;
  p.endpoints = c.App.Etcd.Endpoints;
  p.dial_timeout_seconds = c.App.Etcd.DialTimeout;
  p.username = c.App.Etcd.Username;
  p.password = c.App.Etcd.Password;
  p.prefix = c.App.EtcdConfig;
  return p;
}

}  // namespace

const Config& C() { return g_config; }

void SetSharedReader(SharedReader reader) { g_shared_reader = std::move(reader); }

std::string MaskCredentials(std::string_view value) {
  // The login part of an address: "scheme://user:password@host" or a data source name "user:password@tcp(...)".
  const size_t at = value.find('@');
  if (at == std::string_view::npos) return std::string(value);
  const size_t scheme = value.substr(0, at).find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t colon = value.substr(0, at).find(':', from);
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(value);
  // A login holds no slash; "a/b:c@d" is a path, not a login.
  if (value.substr(from, at - from).find('/') != std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, colon + 1)) + kSecretMask + std::string(value.substr(at));
}

bool IsSecretKey(std::string_view key) {
  for (const char* k : {"Password", "SigningKey", "Token", "sk", "SecretAccessKey"}) {
    if (IEquals(key, k)) return true;
  }
  return false;
}

Status ScanFile(const std::string& path, Config& record) {
  bool decode_failed = false;
  return LoadLocal(path, record, &decode_failed);
}

Status Scan(const std::string& path, const EtcdParams& etcd, Config& record) {
  bool decode_failed = false;
  return LoadShared(path, etcd, record, &decode_failed);
}

void ResetStore() { g_store = Json::object(); }

void MustLoad(const std::string& path, const std::function<void(Config&)>& adjust) {
  std::call_once(g_load_once, [&] {
    bool decode_failed = false;
    if (auto st = LoadLocal(path, g_config, &decode_failed); !st) {
      log::StdLog(st.error().Text());
      std::exit(1);
    }
    log::StdLog("文件配置: " + ToGoText(g_config));
    if (auto st = LoadShared(path, ParamsOf(g_config), g_config, &decode_failed); !st) {
      log::StdLog(st.error().Text());
      std::exit(1);
    }
    log::StdLog("合并配置: " + ToGoText(g_config));
    if (adjust) adjust(g_config);
  });
}

std::vector<std::string> Keys() {
  std::vector<std::string> out;
  Config sample;
  KeyCollector k(out, "");
  sample.Visit(k);
  return out;
}

std::string ToJSONText(const Config& c) {
  std::string out;
  JsonWriter w(out, 0);
  w.Write(c, false, 0);
  return out;
}

std::string ToGoText(const Config& c) {
  std::string out;
  GoWriter w(out);
  w.Write(c, false);
  return out;
}

void PrintWithJSON() {
  if (!g_config.App.PrintConfig) return;
  std::string text = ToJSONText(g_config) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> Decrypt(const std::string& text, const std::string& key) {
  auto [raw, ok] = Base64Decode(text);
  if (!ok) return Fail(Errorf("illegal base64 data"));
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(Errorf(fmt::format("crypto/aes: invalid key size {}", key.size())));
  auto bad = [] { return NewResponse(400, kCodeCipherText, Json(), "加密字符串错误！"); };
  if (raw.size() % 16 != 0) return Fail(bad());
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(raw.size(), '\0');
  int n1 = 0, n2 = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, k) != 1 || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) != 1) {
    return Fail(bad());
  }
  plain.resize(static_cast<size_t>(n1 + n2));
  if (plain.empty()) return Fail(bad());
  auto pad = static_cast<unsigned char>(plain.back());
  if (pad > plain.size()) return Fail(bad());
  plain.resize(plain.size() - pad);
  return plain;
}

Result<std::string> DeploymentKey() {
  const char* hex = std::getenv("CORE_CONFIG_KEY");
  if (hex == nullptr || *hex == '\0') return std::string();
  std::string_view h(hex);
  if (h.size() != 64) return Fail(Errorf("CORE_CONFIG_KEY 必须是 64 个十六进制字符"));
  std::string key;
  for (size_t i = 0; i < 64; i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != h.data() + i + 2) return Fail(Errorf("CORE_CONFIG_KEY 必须是 64 个十六进制字符"));
    key += static_cast<char>(v);
  }
  return key;
}

}  // namespace core::config
