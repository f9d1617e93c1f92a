/*
 * Speaks the CQL native protocol over plain sockets: it packs requests into frames, checks and
 * decodes the answers, and shares a bounded pool of connections per host. A Session call fixes one
 * deadline, leases a Conn through Acquire, exchanges frames on it one at a time, and gives it back
 * through Release. Writer and Reader handle the big-endian body parts, while Encode and Decode
 * turn JSON values into column bytes and back. Prepared statement ids are kept per connection, so
 * preparing and executing must happen on the same lease. Error kinds steer the flow: they decide
 * whether another host is tried and whether a connection is kept.
 */
#include "tsdb/cql.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "util/text_util.h"

namespace core::tsdb::cql {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Message codes of the frame header, requests and responses in one numbering. KnownOpcode picks
// out the ones accepted from a server, so a response code added here has to be added there too.
enum Opcode : uint8_t {
  kError = 0x00,
  kStartup = 0x01,
  kReady = 0x02,
  kAuthenticate = 0x03,
  kOptions = 0x05,
  kSupported = 0x06,
  kQuery = 0x07,
  kResult = 0x08,
  kPrepare = 0x09,
  kExecute = 0x0A,
  kRegister = 0x0B,
  kEvent = 0x0C,
  kBatch = 0x0D,
  kAuthChallenge = 0x0E,
  kAuthResponse = 0x0F,
  kAuthSuccess = 0x10,
};

// A response carries the request's version with the top bit set, 0x04 | 0x80 = 0x84. RequestOnce
// refuses a frame with another version byte, so both constants have to change together.
constexpr uint8_t kRequestVersion = 0x04;
constexpr uint8_t kResponseVersion = 0x84;
// Header flag bits of a response. Except for compression, which is refused, each announces an
// extra block in front of the real body that Payload has to step over.
constexpr uint8_t kFlagCompression = 0x01, kFlagTracing = 0x02, kFlagPayload = 0x04, kFlagWarning = 0x08;

// The first int of a RESULT body. ReadResult takes data from the rows kind alone, and PrepareOn
// insists on the prepared kind.
constexpr int32_t kResultVoid = 1, kResultRows = 2, kResultKeyspace = 3, kResultPrepared = 4, kResultSchema = 5;

// Asked before the announced body is read, so a header that makes no sense ends the exchange
// instead of starting a long read.
bool KnownOpcode(uint8_t op) {
  switch (op) {
    case kError: case kReady: case kAuthenticate: case kSupported: case kResult: case kEvent:
    case kAuthChallenge: case kAuthSuccess:
      return true;
    default:
      return false;
  }
}

// Gives the error the kConnection kind, and that has effects: Acquire moves on to the next host
// for it, and Reusable answers no, so the connection is closed rather than pooled.
Error Broken(std::string what) { return KindError(ErrorKind::kConnection, "cql: " + what); }

// ---- body writing ----

class Writer {
 public:
  // The other writers build on this one and send the high byte first, as the protocol wants:
  // Short(0x0384) appends 03 and then 84.
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Short(uint16_t v) {
    Byte(static_cast<uint8_t>(v >> 8));
    Byte(static_cast<uint8_t>(v));
  }
  void Int(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) Byte(static_cast<uint8_t>(u >> s));
  }
  void Long(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) Byte(static_cast<uint8_t>(u >> s));
  }
  void String(std::string_view s) {
    Short(static_cast<uint16_t>(s.size()));
    out_.append(s);
  }
  void LongString(std::string_view s) {
    Int(static_cast<int32_t>(s.size()));
    out_.append(s);
  }
  void ShortBytes(std::string_view s) { String(s); }
  // Null and empty differ on the wire: no value is written as length -1 with nothing after it, an
  // empty string as length 0.
  void Bytes(const std::optional<std::string>& b) {
    if (!b) {
      Int(-1);
      return;
    }
    Int(static_cast<int32_t>(b->size()));
    out_.append(*b);
  }
  void StringMap(const std::map<std::string, std::string>& m) {
    Short(static_cast<uint16_t>(m.size()));
    for (const auto& [k, v] : m) {
      String(k);
      String(v);
    }
  }
  // A mutable reference, so that a caller done with the writer can move the buffer out instead of
  // copying it, as Encode does.
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

// ---- body reading ----

class Reader {
 public:
  // Reads from a view without owning it, so the bytes must outlive the reader and the views it
  // returns. Failure is sticky: after one read past the end, further reads consume nothing and
  // give zero or empty values. Callers can therefore read several fields and check ok() once,
  // before they trust any of them.
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  size_t Left() const { return in_.size() - at_; }
  uint8_t Byte() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(in_[at_++]);
  }
  uint16_t Short() {
    if (!Need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(in_[at_]) << 8) | static_cast<uint8_t>(in_[at_ + 1]));
    at_ += 2;
    return v;
  }
  int32_t Int() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in_[at_ + i]);
    at_ += 4;
    return static_cast<int32_t>(v);
  }
  // The result points into the input. An empty view may mean n was 0 or that the read failed; ok()
  // tells which.
  std::string_view Raw(size_t n) {
    if (!Need(n)) return {};
    auto v = in_.substr(at_, n);
    at_ += n;
    return v;
  }
  std::string String() { return std::string(Raw(Short())); }
  std::string LongString() {
    int32_t n = Int();
    if (n < 0) {
      ok_ = false;
      return {};
    }
    return std::string(Raw(static_cast<size_t>(n)));
  }
  // [bytes]: nothing for a negative length (null).
  std::optional<std::string_view> Bytes() {
    int32_t n = Int();
    // A failed length read gives 0, which would pass for an empty value, so ok_ is checked as well
    // as the sign.
    if (!ok_ || n < 0) return std::nullopt;
    return Raw(static_cast<size_t>(n));
  }
  std::string ShortBytes() { return String(); }
  // Used to step over the warnings. The loop also stops on ok_, so a count larger than the body
  // holds does not keep it spinning.
  void StringList() {
    uint16_t n = Short();
    for (uint16_t i = 0; i < n && ok_; ++i) (void)String();
  }
  void BytesMap() {
    uint16_t n = Short();
    for (uint16_t i = 0; i < n && ok_; ++i) {
      (void)String();
      (void)Bytes();
    }
  }
  // Reads a type description, which may nest: a map of text to a list of bigint comes as 0x0021,
  // 0x000D, 0x0020, 0x0002 and ends as params[0] = varchar and params[1] = list<bigint>. Every
  // part has to be consumed even when Decode has no use for it, since the next column's name
  // follows directly.
  Type Option(int depth = 0) {
    Type t;
    t.id = Short();
    // The nesting comes from the server's bytes, so the recursion is bounded; deeper input fails
    // the whole reader.
    if (depth > 16) {
      ok_ = false;
      return t;
    }
    switch (t.id) {
      case 0x0000: t.custom = String(); break;
      // List and set take one element type; the map below takes two, key first.
      case 0x0020:
      case 0x0022: t.params.push_back(Option(depth + 1)); break;
      case 0x0021:
        t.params.push_back(Option(depth + 1));
        t.params.push_back(Option(depth + 1));
        break;
      // A user-defined type: keyspace, type name, then a name and a type per field. Only the type
      // name and the field types are kept.
      case 0x0030: {
        (void)String();
        t.custom = String();
        uint16_t n = Short();
        for (uint16_t i = 0; i < n && ok_; ++i) {
          (void)String();
          t.params.push_back(Option(depth + 1));
        }
        break;
      }
      case 0x0031: {
        uint16_t n = Short();
        for (uint16_t i = 0; i < n && ok_; ++i) t.params.push_back(Option(depth + 1));
        break;
      }
      default: break;
    }
    return t;
  }

 private:
  // Compares with what is left instead of adding n to at_, so a huge length cannot overflow the
  // sum. The position stays where it was on failure.
  bool Need(size_t n) {
    if (!ok_ || Left() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view in_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Reads up to eight bytes as a signed number. The two bytes FF FE give 0xFFFE, the top bit of the
// first byte is set, so the bits from 16 upward are filled and the result is -2. Callers that want
// raw bits cast the result back to the unsigned type of the value's width.
int64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  // Sign-extend from the value's width.
  if (!b.empty() && b.size() < 8 && (static_cast<uint8_t>(b[0]) & 0x80)) v |= ~uint64_t{0} << (8 * b.size());
  return static_cast<int64_t>(v);
}

std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : b) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// Sixteen bytes become 32 hex digits in groups of 8-4-4-4-12. A value of another length comes back
// as plain hex, since the substr positions would not fit it.
std::string Uuid(std::string_view b) {
  const std::string h = Hex(b);
  if (h.size() != 32) return h;
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

Json Decode(const Type& t, std::optional<std::string_view> v, int depth = 0);

// Elements follow a four-byte count, each with its own length. A negative count or a value cut
// short turns the whole collection into null instead of a partial one. Lists and sets both become
// arrays.
Json DecodeCollection(const Type& t, std::string_view b, int depth) {
  Reader r(b);
  const int32_t n = r.Int();
  if (!r.ok() || n < 0) return nullptr;
  if (t.id == 0x0021) {
    Json out = Json::object();
    for (int32_t i = 0; i < n && r.ok(); ++i) {
      Json k = Decode(t.params[0], r.Bytes(), depth + 1);
      Json v = Decode(t.params[1], r.Bytes(), depth + 1);
      // JSON object keys must be strings, so other keys are written as their JSON text: the int
      // key 7 becomes "7". Keys with the same text would overwrite each other, the last one
      // staying.
      out[k.is_string() ? k.get<std::string>() : k.dump()] = std::move(v);
    }
    return r.ok() ? out : Json(nullptr);
  }
  Json out = Json::array();
  for (int32_t i = 0; i < n && r.ok(); ++i) out.push_back(Decode(t.params[0], r.Bytes(), depth + 1));
  return r.ok() ? out : Json(nullptr);
}

// Turns one column value into JSON. Null gives null, and so does a fixed-width type whose value
// has another length, for example an int sent with zero bytes; a single odd value thus does not
// fail the row.
Json Decode(const Type& t, std::optional<std::string_view> v, int depth) {
  if (!v) return nullptr;
  const std::string_view b = *v;
  auto fixed = [&](size_t n) { return b.size() == n; };
  switch (t.id) {
    case 0x0001:  // ascii
    case 0x000D:  // varchar
      return std::string(b);
    case 0x0002:  // bigint
    case 0x0005:  // counter
    case 0x000B:  // timestamp: milliseconds since the epoch
      return fixed(8) ? Json(BigEndian(b)) : Json(nullptr);
    case 0x0009: return fixed(4) ? Json(BigEndian(b)) : Json(nullptr);
    case 0x0013: return fixed(2) ? Json(BigEndian(b)) : Json(nullptr);
    case 0x0014: return fixed(1) ? Json(BigEndian(b)) : Json(nullptr);
    case 0x0012: return fixed(8) ? Json(BigEndian(b)) : Json(nullptr);  // time: nanoseconds of the day
    case 0x0004: return fixed(1) ? Json(b[0] != 0) : Json(nullptr);
    case 0x0007:
      if (!fixed(8)) return nullptr;
      // BigEndian's signed result is cast back to the same 64 bits, then read as a double; no
      // numeric conversion takes place.
      return std::bit_cast<double>(static_cast<uint64_t>(BigEndian(b)));
    case 0x0008:
      if (!fixed(4)) return nullptr;
      // The four bytes may have been sign-extended to 64 bits; the cast to uint32_t drops the
      // extension and leaves the original pattern. The float is then widened to a double for JSON.
      return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(BigEndian(b))));
    case 0x000C:
    case 0x000F: return Uuid(b);
    // Four bytes are read as IPv4 and sixteen as IPv6; with another length the text stays empty.
    case 0x0010: {
      char text[INET6_ADDRSTRLEN] = {};
      if (b.size() == 4) ::inet_ntop(AF_INET, b.data(), text, sizeof text);
      else if (b.size() == 16) ::inet_ntop(AF_INET6, b.data(), text, sizeof text);
      return std::string(text);
    }
    case 0x0011: {  // date: days with the epoch at 2^31
      if (!fixed(4)) return nullptr;
      // The wire number is unsigned with the epoch in the middle of its range: 0x80000001 minus
      // 2^31 is day 1, which gives 86400000 milliseconds, the unit timestamps use too. Days before
      // 1970 come out negative.
      const int64_t days = static_cast<int64_t>(static_cast<uint32_t>(BigEndian(b))) - (int64_t{1} << 31);
      return days * 86400000;
    }
    case 0x0020:
    case 0x0021:
    case 0x0022:
      // DecodeCollection indexes params without a check, so the element types have to be present
      // here. The depth limit matches the one in Option.
      if (depth > 16 || t.params.empty() || (t.id == 0x0021 && t.params.size() < 2)) return nullptr;
      return DecodeCollection(t, b, depth);
    default:
      // Types without a reading of their own, such as blob, decimal, varint, tuple and
      // user-defined types, are shown as raw bytes: 0A FF becomes "0x0aff".
      return "0x" + Hex(b);
  }
}

// The bytes of a bound value for a marker of type `t`.
Result<std::optional<std::string>> Encode(const Type& t, const Json& v, size_t index) {
  // An empty optional is the null value; Writer::Bytes later sends it as length -1. This comes
  // before the type switch, so null is accepted for every column type.
  if (v.is_null()) return std::optional<std::string>();
  // The message names the position counted from 1 and the type the server wants. Its kInvalidInput
  // kind counts as reusable, so a bad value does not cost the connection.
  auto refuse = [&] {
    return Fail(KindError(ErrorKind::kInvalidInput,
                          fmt::format("cql: 第 {} 个绑定值 {} 不能写入类型 {}", index + 1, v.dump(), t.Name())));
  };
  Writer w;
  auto integer = [&](int64_t lo, int64_t hi) -> std::optional<int64_t> {
    if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      if (n >= lo && n <= hi) return n;
    } else if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(hi)) return static_cast<int64_t>(n);
    }
    return std::nullopt;
  };
  switch (t.id) {
    case 0x0001:
    case 0x000D:
      if (!v.is_string()) return refuse();
      return std::optional<std::string>(v.get<std::string>());
    // Integer columns accept JSON integers only; a number stored as floating point, even 3.0, is
    // refused rather than rounded.
    case 0x0002:
    case 0x000B: {
      auto n = integer(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!n) return refuse();
      w.Long(*n);
      break;
    }
    case 0x0009: {
      auto n = integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      if (!n) return refuse();
      w.Int(static_cast<int32_t>(*n));
      break;
    }
    case 0x0013: {
      auto n = integer(-32768, 32767);
      if (!n) return refuse();
      w.Short(static_cast<uint16_t>(*n));
      break;
    }
    case 0x0014: {
      auto n = integer(-128, 127);
      if (!n) return refuse();
      w.Byte(static_cast<uint8_t>(*n));
      break;
    }
    case 0x0004:
      if (!v.is_boolean()) return refuse();
      w.Byte(v.get<bool>() ? 1 : 0);
      break;
    case 0x0007:
      // Integers are accepted too and converted to double, so one above 2^53 may lose its last
      // digits.
      if (!v.is_number()) return refuse();
      w.Long(static_cast<int64_t>(std::bit_cast<uint64_t>(v.get<double>())));
      break;
    case 0x0008:
      if (!v.is_number()) return refuse();
      w.Int(static_cast<int32_t>(std::bit_cast<uint32_t>(static_cast<float>(v.get<double>()))));
      break;
    // Types that Decode can read but that cannot be bound end here as well, among them uuid, inet,
    // date, time, counter and the collections.
    default:
      return refuse();
  }
  return std::optional<std::string>(std::move(w.Out()));
}

// The code is handed out even when the message cannot be read, and is 0 when the body is too short
// to hold one.
std::string ServerErrorText(std::string_view body, int32_t* code) {
  Reader r(body);
  *code = r.Int();
  std::string message = r.String();
  if (!r.ok()) return "cql: 无法读取的错误应答";
  return message;
}

// One response as received. The body still includes the blocks announced by the flags, so it goes
// through Payload before anything is read from it.
struct Frame {
  uint8_t flags = 0;
  int16_t stream = 0;
  uint8_t opcode = 0;
  std::string body;
};

// The part of a response body after the tracing id, the warnings and the custom payload the flags announce.
Result<std::string_view> Payload(const Frame& f) {
  if (f.flags & kFlagCompression) return Fail(Broken("应答被压缩,未协商压缩"));
  Reader r(f.body);
  // The blocks come in a fixed order: 16 bytes of tracing id, the warnings, the custom payload.
  // Skipping them in another order would misread their lengths.
  if (f.flags & kFlagTracing) (void)r.Raw(16);
  if (f.flags & kFlagWarning) r.StringList();
  if (f.flags & kFlagPayload) r.BytesMap();
  if (!r.ok()) return Fail(Broken("应答的帧头部分无法读取"));
  // What the reader has not consumed is the real body. The view points into f.body, so the Frame
  // must stay alive and unchanged while the payload is in use.
  return std::string_view(f.body).substr(f.body.size() - r.Left());
}

struct Metadata {
  std::vector<Column> columns;
  std::optional<std::string> paging_state;
  bool ok = true;
};

// Reads the column descriptions that rows and prepared results share. With `prepared` the list of
// partition key positions comes in between and is skipped. The reader is left just after the
// descriptions, where ReadResult finds the row count.
Metadata ReadMetadata(Reader& r, bool prepared) {
  Metadata m;
  const int32_t flags = r.Int();
  const int32_t count = r.Int();
  if (prepared) {
    const int32_t pk = r.Int();
    for (int32_t i = 0; i < pk && r.ok(); ++i) (void)r.Short();
  }
  // Present only when more pages follow. It is taken before the early return for missing column
  // descriptions, so paging works either way.
  if (flags & 0x0002) {
    auto state = r.Bytes();
    if (state) m.paging_state = std::string(*state);
  }
  if (!r.ok() || count < 0 || count > 65536) {
    m.ok = false;
    return m;
  }
  if (flags & 0x0004) return m;  // no metadata
  // With the global flag the keyspace and table names appear once up front; without it they
  // precede every column. Either way they are read and dropped.
  const bool global = flags & 0x0001;
  if (global) {
    (void)r.String();
    (void)r.String();
  }
  for (int32_t i = 0; i < count && r.ok(); ++i) {
    if (!global) {
      (void)r.String();
      (void)r.String();
    }
    Column c;
    c.name = r.String();
    c.type = r.Option();
    m.columns.push_back(std::move(c));
  }
  m.ok = r.ok();
  return m;
}

// Splits an address into host and port, with 9042 when none is given. "db1:9043" gives db1 and
// 9043, and "[::1]:9043" gives ::1 and 9043. A bare "::1" has more than one colon, so it is taken
// as a host alone. An empty host, trailing characters after the port or a port outside 1 to 65535
// fails.
Result<std::pair<std::string, std::string>> SplitHost(const std::string& addr) {
  std::string host = addr, port = "9042";
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string::npos) return Fail(Errorf(fmt::format("cql: 地址 {} 无法读取", addr)));
    host = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') return Fail(Errorf(fmt::format("cql: 地址 {} 无法读取", addr)));
      port = addr.substr(close + 2);
    }
  } else if (const auto colon = addr.rfind(':'); colon != std::string::npos && addr.find(':') == colon) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (host.empty() || ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65535) {
    return Fail(Errorf(fmt::format("cql: 地址 {} 无法读取", addr)));
  }
  return std::pair{host, port};
}

}  // namespace

Result<Consistency> ParseConsistency(std::string_view name) {
  static const std::map<std::string, Consistency> kNames = {
      {"any", Consistency::kAny},         {"one", Consistency::kOne},
      {"two", Consistency::kTwo},         {"three", Consistency::kThree},
      {"quorum", Consistency::kQuorum},   {"all", Consistency::kAll},
      {"local_quorum", Consistency::kLocalQuorum}, {"each_quorum", Consistency::kEachQuorum},
      {"local_one", Consistency::kLocalOne}};
  if (name.empty()) return Consistency::kQuorum;
  // The table holds lower-case names, so the lookup ignores case: "LOCAL_ONE" and "local_one" are
  // the same.
  auto it = kNames.find(util::AsciiLower(name));
  if (it == kNames.end()) return Fail(Errorf(fmt::format("未知的 Cassandra 一致性级别 {}", name)));
  return it->second;
}

// Builds the name recursively, for example "map<varchar, list<bigint>>". Missing element types
// leave the brackets empty instead of reading past params, and an unknown id is shown in hex, as
// in "type 0x0040".
std::string Type::Name() const {
  switch (id) {
    case 0x0000: return custom;
    case 0x0001: return "ascii";
    case 0x0002: return "bigint";
    case 0x0003: return "blob";
    case 0x0004: return "boolean";
    case 0x0005: return "counter";
    case 0x0006: return "decimal";
    case 0x0007: return "double";
    case 0x0008: return "float";
    case 0x0009: return "int";
    case 0x000B: return "timestamp";
    case 0x000C: return "uuid";
    case 0x000D: return "varchar";
    case 0x000E: return "varint";
    case 0x000F: return "timeuuid";
    case 0x0010: return "inet";
    case 0x0011: return "date";
    case 0x0012: return "time";
    case 0x0013: return "smallint";
    case 0x0014: return "tinyint";
    case 0x0015: return "duration";
    case 0x0020: return "list<" + (params.empty() ? std::string() : params[0].Name()) + ">";
    case 0x0022: return "set<" + (params.empty() ? std::string() : params[0].Name()) + ">";
    case 0x0021:
      return "map<" + (params.size() < 2 ? std::string() : params[0].Name() + ", " + params[1].Name()) + ">";
    case 0x0030:
      return util::AsciiLower(custom);
    case 0x0031: {
      std::string out = "tuple<";
      for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + params[i].Name();
      return out + ">";
    }
    default: return fmt::format("type 0x{:04x}", id);
  }
}

// ---- one connection ----

class Conn {
 public:
  // Takes over the descriptor and closes it on destruction. A connection serves one request at a
  // time and has no lock of its own; whoever holds its lease is its only user.
  Conn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& Addr() const { return addr_; }
  bool IsBroken() const { return broken_; }

  // Whether the idle connection still stands: nothing to read (an end or stray bytes mean it does not).
  bool Alive() {
    if (broken_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a pure look: Acquire calls it while holding the session's mutex,
    // so it must not wait.
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    broken_ = true;
    return false;
  }

  // Sends one request and reads its response. Any failure leaves the connection broken.
  Result<Frame> Request(const Ctx& ctx, uint8_t opcode, const std::string& body, Clock::time_point deadline) {
    if (broken_) return Fail(Broken(fmt::format("到 {} 的连接已断开", addr_)));
    auto r = RequestOnce(ctx, opcode, body, deadline);
    // After a failure part of a frame may still be on its way, and the next request would take
    // those bytes for its own answer. An error sent by the server is not a failure here: it is a
    // complete frame, and the connection stays usable.
    if (!r) broken_ = true;
    return r;
  }

  std::map<std::string, std::pair<std::string, std::vector<Column>>>& Prepared() { return prepared_; }

 private:
  Result<Frame> RequestOnce(const Ctx& ctx, uint8_t opcode, const std::string& body, Clock::time_point deadline) {
    if (static_cast<int64_t>(body.size()) > kMaxBody) {
      return Fail(KindError(ErrorKind::kTooLarge, fmt::format("cql: 请求体 {} 字节超过上限", body.size())));
    }
    const int16_t stream = next_stream_;
    // Stream numbers run from 0 to 32767 and start over, which keeps them clear of the negative
    // ones such as the -1 of server events.
    next_stream_ = static_cast<int16_t>(next_stream_ == 32767 ? 0 : next_stream_ + 1);
    std::string out;
    out.reserve(9 + body.size());
    Writer h;
    h.Byte(kRequestVersion);
    h.Byte(0);
    h.Short(static_cast<uint16_t>(stream));
    h.Byte(opcode);
    h.Int(static_cast<int32_t>(body.size()));
    // Header and body go into one buffer, so Send hands them over together.
    out = std::move(h.Out());
    out += body;
    if (auto st = Send(ctx, out, deadline); !st) return Fail(st.error());
    while (true) {
      std::string head;
      // A header is 9 bytes: version, flags, two of stream, opcode, four of length. It is checked
      // in full before the length is used to read the body.
      if (auto st = Receive(ctx, head, 9, deadline); !st) return Fail(st.error());
      Reader r(head);
      Frame f;
      const uint8_t version = r.Byte();
      f.flags = r.Byte();
      f.stream = static_cast<int16_t>(r.Short());
      f.opcode = r.Byte();
      const int32_t length = r.Int();
      if (version != kResponseVersion) return Fail(Broken(fmt::format("{} 应答的帧版本 0x{:02x} 无法读取", addr_, version)));
      if (!KnownOpcode(f.opcode)) return Fail(Broken(fmt::format("{} 应答了未知的操作码 0x{:02x}", addr_, f.opcode)));
      if (length < 0 || length > kMaxBody) {
        return Fail(Broken(fmt::format("{} 应答的帧长度 {} 超出范围", addr_, static_cast<uint32_t>(length))));
      }
      if (auto st = Receive(ctx, f.body, static_cast<size_t>(length), deadline); !st) return Fail(st.error());
      // Server events (stream -1) are not asked for; a stray one is passed over.
      if (f.stream == -1 && f.opcode == kEvent) continue;
      // With one request in flight, another stream number means the two sides are out of step, so
      // the answer cannot be trusted to belong to this statement.
      if (f.stream != stream) return Fail(Broken(fmt::format("{} 应答的流编号 {} 不是请求的 {}", addr_, f.stream, stream)));
      return f;
    }
  }

  // Waits for `events` until the deadline, in slices so that a cancelled caller stops early.
  Status Wait(const Ctx& ctx, short events, Clock::time_point deadline) {
    while (true) {
      if (ctx.Cancelled()) return Fail(KindError(ErrorKind::kCancelled, "cql: 调用已取消"));
      const auto now = Clock::now();
      if (now >= deadline) return Fail(KindError(ErrorKind::kDeadline, fmt::format("cql: 等待 {} 的应答超时", addr_)));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{fd_, events, 0};
      // Slices last at most 100 ms, the time a cancellation may go unnoticed. The lower bound of 1
      // ms keeps a remainder under a millisecond from becoming a zero timeout and a busy loop.
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 100)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Broken(fmt::format("poll {}: {}", addr_, std::strerror(errno))));
      // A hang-up or socket error also ends the wait; the send or recv that the caller repeats
      // then reports it.
      if (n > 0) return Ok();
    }
  }

  Status Send(const Ctx& ctx, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise the SIGPIPE
      // signal could end the process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto st = Wait(ctx, POLLOUT, deadline); !st) return st;
        continue;
      }
      return Fail(Broken(fmt::format("写入 {} 失败: {}", addr_, std::strerror(errno))));
    }
    return Ok();
  }

  // Reads exactly `want` bytes, never more, so bytes of a following frame stay in the socket. The
  // socket is tried first and waited for only when it has nothing. `out` grows with what arrives
  // rather than with the announced length, and an empty body returns at once.
  Status Receive(const Ctx& ctx, std::string& out, size_t want, Clock::time_point deadline) {
    out.clear();
    char buf[65536];
    while (out.size() < want) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Fail(Broken(fmt::format("{} 关闭了连接", addr_)));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = Wait(ctx, POLLIN, deadline); !st) return st;
        continue;
      }
      return Fail(Broken(fmt::format("读取 {} 失败: {}", addr_, std::strerror(errno))));
    }
    return Ok();
  }

  int fd_;
  std::string addr_;
  int16_t next_stream_ = 0;
  bool broken_ = false;
  // Statement text -> prepared id and the types of its markers, on this connection.
  std::map<std::string, std::pair<std::string, std::vector<Column>>> prepared_;
};

namespace {

// Whether an error answer says the statement's table does not exist. A node of 3.x words it "unconfigured table
// <name>", one of 4.0 and later "table <name> does not exist"; both come as an invalid query (0x2200).
bool CqlMissingTable(int32_t code, std::string_view text) {
  // This wording is accepted with any code, while the newer one also needs the invalid-query code
  // and a match at both ends, as in "table ks.t does not exist".
  if (text.find("unconfigured table") != std::string_view::npos) return true;
  return code == kErrInvalid && text.starts_with("table ") && text.ends_with(" does not exist");
}

}  // namespace

bool IsMissingTable(const Error& err) { return Is(err, ErrorKind::kMissingTable); }

namespace {

// An error answer as an error of this client; other opcodes than `want` are a broken exchange.
Error AnswerError(const Frame& f, std::string_view payload, int32_t* code_out = nullptr) {
  if (f.opcode == kError) {
    int32_t code = 0;
    std::string text = ServerErrorText(payload, &code);
    if (code_out) *code_out = code;
    // The kind set below steers the callers: kMissingTable is what IsMissingTable looks for, and
    // kDeadline makes Reusable answer no. Other codes keep the plain kind from Errorf.
    Error e = Errorf(text);
    if (CqlMissingTable(code, text)) e = WithKind(e, ErrorKind::kMissingTable);
    if (code == 0x1001 || code == 0x1100 || code == 0x1200) e = WithKind(e, ErrorKind::kDeadline);
    if (code == 0x1000) e = WithKind(e, ErrorKind::kUnavailable);
    return e;
  }
  return Broken(fmt::format("意外的应答操作码 0x{:02x}", f.opcode));
}

// Resolves the address and tries its results in turn until one connects, all under the same
// deadline. The caller owns the returned descriptor, which is non-blocking as Send and Receive
// need.
Result<int> Dial(const std::string& addr, Clock::time_point deadline) {
  auto hp = SplitHost(addr);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
    return Fail(KindError(ErrorKind::kConnection, fmt::format("cql: 解析 {} 失败: {}", addr, ::gai_strerror(rc))));
  }
  std::string last = "无地址";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect normally reports that it is still under way, and the result has to be
    // awaited.
    if (rc != 0 && errno == EINPROGRESS) {
      while (true) {
        const auto now = Clock::now();
        if (now >= deadline) {
          last = "连接超时";
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        // A writable socket only says that the attempt has ended. SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        if (err != 0) last = std::strerror(err);
        break;
      }
    } else if (rc != 0) {
      last = std::strerror(errno);
    }
    if (rc == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::freeaddrinfo(res);
      return fd;
    }
    ::close(fd);
    // A later address would have no time left, and trying it would replace the timeout text that
    // the error kind is derived from.
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  // The kind depends on this exact text, so it has to stay the same as the one set in the wait
  // loop above.
  const bool timeout = last == "连接超时";
  return Fail(KindError(timeout ? ErrorKind::kDeadline : ErrorKind::kConnection,
                        fmt::format("cql: 连接 {} 失败: {}", addr, last)));
}

}  // namespace

// ---- session ----

struct Session::Host {
  std::string addr;
  std::vector<std::unique_ptr<Conn>> idle;
  size_t open = 0;
};

// A connection on loan. It has to go back through Release, healthy or not; dropping it would leave
// the host's `open` count too high and use up a slot for good.
struct Session::Lease {
  Host* host = nullptr;
  std::unique_ptr<Conn> conn;
};

Session::Session(ClusterConfig cfg) : cfg_(std::move(cfg)) {
  for (const auto& h : cfg_.hosts) {
    // Hosts sit behind unique_ptr and are added only here, so the Host pointers in leases and in
    // Acquire stay valid without the lock.
    auto host = std::make_unique<Host>();
    host->addr = h;
    hosts_.push_back(std::move(host));
  }
}

Session::~Session() { Close(); }

void Session::Close() {
  // Declared outside the locked block, so the sockets are closed after the mutex is free.
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto& h : hosts_) {
      // Leased connections are not touched and stay counted: with 3 open and 2 idle, 1 remains
      // until its holder releases it.
      h->open -= h->idle.size();
      for (auto& c : h->idle) closing.push_back(std::move(c));
      h->idle.clear();
    }
  }
  cv_.notify_all();
}

size_t Session::Open() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& h : hosts_) n += h->open;
  return n;
}

// The earlier of the session's request timeout and the caller's own deadline. Query and Batch take
// it once, so waiting for a connection, connecting, preparing and every page share the same time.
Clock::time_point Session::Deadline(const Ctx& ctx) const {
  auto d = Clock::now() + cfg_.request_timeout;
  if (ctx.deadline && *ctx.deadline < d) d = *ctx.deadline;
  return d;
}

// Looks through the hosts in rotation, taking an idle connection first and opening a new one when
// the host has room. If all are at their limit, it waits for a release. The mutex is held except
// while connecting and waiting.
Result<Session::Lease> Session::Acquire(const Ctx& ctx, Clock::time_point deadline) {
  if (hosts_.empty()) return Fail(KindError(ErrorKind::kUnavailable, "cql: 未配置 Cassandra 地址"));
  std::optional<Error> last;
  std::unique_lock lock(mu_);
  while (true) {
    if (ctx.Cancelled()) return Fail(KindError(ErrorKind::kCancelled, "cql: 调用已取消"));
    if (Clock::now() >= deadline) {
      if (last) return Fail(*last);
      return Fail(KindError(ErrorKind::kDeadline, "cql: 等待空闲连接超时"));
    }
    bool full = true;
    for (size_t k = 0; k < hosts_.size(); ++k) {
      Host* h = hosts_[(next_host_ + k) % hosts_.size()].get();
      while (!h->idle.empty()) {
        std::unique_ptr<Conn> c = std::move(h->idle.back());
        h->idle.pop_back();
        if (c->Alive()) {
          // The next search starts after the host that served: with 3 hosts, next_host_ = 1 and k
          // = 1, host 2 is used and the next start is 0.
          next_host_ = (next_host_ + k + 1) % hosts_.size();
          return Lease{h, std::move(c)};
        }
        --h->open;  // closed by the server while idle
        cv_.notify_all();
      }
      // A setting of 0 still allows one connection; otherwise no request could ever run.
      if (h->open >= std::max<size_t>(cfg_.conns_per_host, 1)) continue;
      full = false;
      // The slot is taken before the mutex is released. Connecting may take long, and other
      // callers meanwhile must see the host as that much fuller, or the limit would be exceeded.
      ++h->open;
      lock.unlock();
      auto c = Connect(ctx, h->addr, deadline);
      lock.lock();
      if (c) {
        next_host_ = (next_host_ + k + 1) % hosts_.size();
        return Lease{h, std::move(*c)};
      }
      // Gives the reserved slot back and wakes the waiters, who may now open a connection
      // themselves.
      --h->open;
      cv_.notify_all();
      last = c.error();
      // A refusal of the credentials or the keyspace is the answer; no other host would say otherwise.
      if (!Is(c.error(), ErrorKind::kConnection) && !Is(c.error(), ErrorKind::kDeadline)) return Fail(c.error());
    }
    if (!full) {
      // Every host with room failed to connect.
      if (last) return Fail(*last);
      continue;
    }
    // Woken by Release, by a freed slot or after 100 ms at the latest, since cancelling the caller
    // does not signal cv_.
    cv_.wait_until(lock, std::min(deadline, Clock::now() + 100ms));
  }
}

void Session::Release(Lease& lease, bool healthy) {
  // Release moves the connection out of the lease, so a second call finds nothing and changes no
  // count.
  if (!lease.conn) return;
  // As in Close, a connection that is not kept is destroyed after the lock is gone.
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lock(mu_);
    if (healthy && !lease.conn->IsBroken()) {
      lease.host->idle.push_back(std::move(lease.conn));
    } else {
      closing = std::move(lease.conn);
      --lease.host->open;
    }
  }
  cv_.notify_all();
}

// Opens one connection: STARTUP, the password authenticator when the server asks, the keyspace.
Result<std::unique_ptr<Conn>> Session::Connect(const Ctx& ctx, const std::string& addr, Clock::time_point deadline) {
  // Dialling and the handshake have to fit the shorter connect timeout; only the USE below may
  // take the rest of the request's deadline.
  const auto connect_by = std::min(deadline, Clock::now() + cfg_.connect_timeout);
  auto fd = Dial(addr, connect_by);
  if (!fd) return Fail(fd.error());
  // From here the Conn owns the descriptor, so every early return below closes it.
  auto conn = std::make_unique<Conn>(*fd, addr);
  Writer startup;
  startup.StringMap({{"CQL_VERSION", "3.0.0"}});
  auto f = conn->Request(ctx, kStartup, startup.Out(), connect_by);
  if (!f) return Fail(f.error());
  auto payload = Payload(*f);
  if (!payload) return Fail(payload.error());
  if (f->opcode == kAuthenticate) {
    if (cfg_.username.empty() || cfg_.password.empty()) {
      return Fail(KindError(ErrorKind::kUnavailable, fmt::format("cql: {} 要求认证,未配置用户名和密码", addr)));
    }
    // The password authenticator expects a zero byte, the user name, another zero byte and the
    // password: user "u" with password "p" gives the four bytes 00 75 00 70.
    std::string token;
    token.push_back('\0');
    token += cfg_.username;
    token.push_back('\0');
    token += cfg_.password;
    Writer auth;
    auth.Bytes(token);
    f = conn->Request(ctx, kAuthResponse, auth.Out(), connect_by);
    if (!f) return Fail(f.error());
    payload = Payload(*f);
    if (!payload) return Fail(payload.error());
    if (f->opcode == kAuthChallenge) return Fail(Errorf("cql: 服务器要求额外的认证步骤,不支持"));
    // The kUnavailable kind makes Acquire stop here instead of trying the remaining hosts.
    if (f->opcode != kAuthSuccess) return Fail(WithKind(AnswerError(*f, *payload), ErrorKind::kUnavailable));
  } else if (f->opcode != kReady) {
    return Fail(WithKind(AnswerError(*f, *payload), ErrorKind::kUnavailable));
  }
  // The history statements name their tables without a keyspace, so it is selected once per
  // connection. The double quotes keep the name's upper and lower case.
  if (!cfg_.keyspace.empty()) {
    Writer use;
    use.LongString(fmt::format("USE \"{}\"", cfg_.keyspace));
    use.Short(static_cast<uint16_t>(cfg_.consistency));
    use.Byte(0);
    f = conn->Request(ctx, kQuery, use.Out(), deadline);
    if (!f) return Fail(f.error());
    payload = Payload(*f);
    if (!payload) return Fail(payload.error());
    if (f->opcode != kResult) return Fail(WithKind(AnswerError(*f, *payload), ErrorKind::kUnavailable));
  }
  return conn;
}

namespace {

// Query parameters of QUERY and EXECUTE.
void Parameters(Writer& w, Consistency c, const std::vector<std::optional<std::string>>* values, int32_t page_size,
                const std::optional<std::string>& paging_state) {
  w.Short(static_cast<uint16_t>(c));
  // The flags say which parts follow: 0x04 the page size, sent each time, 0x01 the values and 0x08
  // the paging state. The parts must be written in the order below, because the server finds them
  // by position.
  uint8_t flags = 0x04;
  if (values && !values->empty()) flags |= 0x01;
  if (paging_state) flags |= 0x08;
  w.Byte(flags);
  if (values && !values->empty()) {
    w.Short(static_cast<uint16_t>(values->size()));
    for (const auto& v : *values) w.Bytes(v);
  }
  w.Int(page_size);
  if (paging_state) w.Bytes(*paging_state);
}

// A RESULT body: the rows of a Rows result (appended), nothing for the other kinds.
Status ReadResult(std::string_view payload, Rows& out, std::optional<std::string>& paging_state, bool first_page) {
  Reader r(payload);
  const int32_t kind = r.Int();
  // Cleared before anything else, so a result without rows or without further pages ends Query's
  // loop.
  paging_state.reset();
  if (!r.ok()) return Fail(Broken("结果应答无法读取"));
  switch (kind) {
    case kResultVoid:
    case kResultKeyspace:
    case kResultSchema:
    case kResultPrepared: return Ok();
    case kResultRows: break;
    default: return Fail(Broken(fmt::format("未知的结果类型 {}", kind)));
  }
  Metadata m = ReadMetadata(r, false);
  if (!m.ok) return Fail(Broken("结果的列说明无法读取"));
  // Columns are set by the first page and kept for later ones. The check for empty columns covers
  // a repeat after a lost prepared statement, where Query's `first` is already false although no
  // page has been read.
  if (first_page || out.columns.empty()) out.columns = m.columns;
  paging_state = m.paging_state;
  const int32_t count = r.Int();
  if (!r.ok() || count < 0) return Fail(Broken("结果的行数无法读取"));
  const size_t width = out.columns.size();
  // Each value takes at least its four length bytes: a count beyond what the body holds is a broken answer.
  if (width > 0 && static_cast<uint64_t>(count) * width * 4 > r.Left()) return Fail(Broken("结果的行数与内容不符"));
  for (int32_t i = 0; i < count; ++i) {
    std::vector<Json> row;
    row.reserve(width);
    // Later pages are decoded with the columns kept from the first one.
    for (size_t j = 0; j < width; ++j) row.push_back(Decode(out.columns[j].type, r.Bytes()));
    if (!r.ok()) return Fail(Broken("结果的行无法读取"));
    out.rows.push_back(std::move(row));
  }
  return Ok();
}

}  // namespace

namespace {

using Prepared = std::pair<std::string, std::vector<Column>>;

// The prepared id of a statement on this connection and the types of its markers, prepared now when not yet.
Result<const Prepared*> PrepareOn(Conn& c, const Ctx& ctx, const std::string& text, Clock::time_point deadline) {
  auto& cache = c.Prepared();
  // The returned pointer goes into the map, whose entries do not move when others are added. It
  // ends with the entry, so Query copies the id out and Batch uses it before clearing the cache.
  if (auto it = cache.find(text); it != cache.end()) return &it->second;
  Writer w;
  w.LongString(text);
  auto f = c.Request(ctx, kPrepare, w.Out(), deadline);
  if (!f) return Fail(f.error());
  auto payload = Payload(*f);
  if (!payload) return Fail(payload.error());
  if (f->opcode != kResult) return Fail(AnswerError(*f, *payload));
  Reader r(*payload);
  if (r.Int() != kResultPrepared) return Fail(Broken("PREPARE 的应答不是预备结果"));
  std::string id = r.ShortBytes();
  // This describes the markers. The description of the result columns that comes after it is left
  // unread, since the answer to EXECUTE brings its own.
  Metadata m = ReadMetadata(r, true);
  if (!r.ok() || !m.ok) return Fail(Broken("预备结果无法读取"));
  return &(cache[text] = Prepared{std::move(id), std::move(m.columns)});
}

// The values encoded by the marker types.
Result<std::vector<std::optional<std::string>>> Bind(const Prepared& p, const std::vector<Json>& values) {
  // Values match markers by position, so the counts have to be equal; a single null still needs
  // its own place in the list.
  if (p.second.size() != values.size()) {
    return Fail(KindError(ErrorKind::kInvalidInput,
                          fmt::format("cql: 语句有 {} 个绑定位置,给出 {} 个值", p.second.size(), values.size())));
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    auto b = Encode(p.second[i].type, values[i], i);
    if (!b) return Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

// Whether the connection may serve again after this failure: only when the server answered it.
bool Reusable(const Error& e) {
  // After these kinds an answer may be missing, half read or still to come. Others, such as a
  // syntax error or a refused value, leave the connection at a clean frame boundary.
  return !Is(e, ErrorKind::kConnection) && !Is(e, ErrorKind::kDeadline) && !Is(e, ErrorKind::kCancelled) &&
         !Is(e, ErrorKind::kTooLarge);
}

}  // namespace

Result<Rows> Session::Query(const Ctx& ctx, std::string_view text, const std::vector<Json>& values) {
  const auto deadline = Deadline(ctx);
  auto lease = Acquire(ctx, deadline);
  if (!lease) return Fail(lease.error());
  Conn& c = *lease->conn;
  const std::string statement(text);
  // Ends the call on failure: the lease goes back before the error is returned. `c` must not be
  // used afterwards, as the connection may be closed or already in other hands.
  auto done = [&](Error e) -> Result<Rows> {
    Release(*lease, Reusable(e));
    return Fail(std::move(e));
  };
  // With values: prepared, executed with them; the server that forgot the statement gets it prepared again once.
  std::string prepared_id;
  std::vector<std::optional<std::string>> bound;
  // Also run for the repeat, where the values are bound anew because the marker types come with
  // the new preparation.
  auto prepare = [&]() -> Status {
    auto p = PrepareOn(c, ctx, statement, deadline);
    if (!p) return Fail(p.error());
    auto b = Bind(**p, values);
    if (!b) return Fail(b.error());
    prepared_id = (*p)->first;
    bound = std::move(*b);
    return Ok();
  };
  if (!values.empty()) {
    if (auto st = prepare(); !st) return done(st.error());
  }
  Rows rows;
  std::optional<std::string> paging;
  bool retried = false;
  for (bool first = true;; first = false) {
    Writer w;
    uint8_t op = kQuery;
    // Without values the id stays empty and the text is sent as a plain QUERY, which costs one
    // round trip instead of two.
    if (prepared_id.empty()) {
      w.LongString(statement);
    } else {
      op = kExecute;
      w.ShortBytes(prepared_id);
    }
    Parameters(w, cfg_.consistency, &bound, cfg_.page_size, paging);
    auto f = c.Request(ctx, op, w.Out(), deadline);
    if (!f) return done(f.error());
    auto payload = Payload(*f);
    if (!payload) return done(payload.error());
    if (f->opcode != kResult) {
      int32_t code = 0;
      Error e = AnswerError(*f, *payload, &code);
      // Repeated only before the first page has come in; with a paging state set, the error is
      // returned instead of continuing under a new preparation.
      if (code == kErrUnprepared && !retried && !prepared_id.empty() && !paging) {
        retried = true;
        // Without this PrepareOn would find the old id in the cache and hand it out again.
        c.Prepared().erase(statement);
        if (auto st = prepare(); !st) return done(st.error());
        continue;
      }
      return done(e);
    }
    if (auto st = ReadResult(*payload, rows, paging, first); !st) return done(st.error());
    // The paging state just read goes into the next request; without one, this was the last page.
    if (!paging) break;
    if (Clock::now() >= deadline) return done(KindError(ErrorKind::kDeadline, "cql: 读取分页结果超时"));
  }
  Release(*lease, true);
  return rows;
}

Status Session::Batch(const Ctx& ctx, const std::vector<Statement>& statements) {
  if (statements.empty()) return Ok();
  // The statement count is sent as a 16-bit number.
  if (statements.size() > 65535) {
    return Fail(KindError(ErrorKind::kTooLarge, fmt::format("cql: 批量 {} 条语句超过上限 65535", statements.size())));
  }
  const auto deadline = Deadline(ctx);
  auto lease = Acquire(ctx, deadline);
  if (!lease) return Fail(lease.error());
  Conn& c = *lease->conn;
  auto done = [&](Error e) -> Status {
    Release(*lease, Reusable(e));
    return Fail(std::move(e));
  };
  // The body is built anew on each attempt, because the ids in it may have changed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Writer w;
    w.Byte(1);  // unlogged
    w.Short(static_cast<uint16_t>(statements.size()));
    for (const auto& s : statements) {
      // Rows with the same text are prepared once per connection and differ only in their values.
      // The batch is sent after all rows are bound, so one refused value means none of them goes
      // out.
      auto p = PrepareOn(c, ctx, s.text, deadline);
      if (!p) return done(p.error());
      auto b = Bind(**p, s.values);
      if (!b) return done(b.error());
      // Marks the entry as a prepared id rather than statement text.
      w.Byte(1);
      w.ShortBytes((*p)->first);
      w.Short(static_cast<uint16_t>(b->size()));
      for (const auto& v : *b) w.Bytes(v);
    }
    w.Short(static_cast<uint16_t>(cfg_.consistency));
    w.Byte(0);
    auto f = c.Request(ctx, kBatch, w.Out(), deadline);
    if (!f) return done(f.error());
    auto payload = Payload(*f);
    if (!payload) return done(payload.error());
    if (f->opcode == kResult) {
      Release(*lease, true);
      return Ok();
    }
    int32_t code = 0;
    Error e = AnswerError(*f, *payload, &code);
    // The server forgot a statement (restarted, evicted): all prepared again once.
    if (code != kErrUnprepared || attempt > 0) return done(e);
    // The whole cache goes, not a single entry, because the code alone does not say which of the
    // batch's statements was lost.
    c.Prepared().clear();
  }
  return done(Errorf("cql: 批量执行失败"));
}

}  // namespace core::tsdb::cql
