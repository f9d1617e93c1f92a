// Value types of the Redis client: replies, the not-found error, scripts, pipeline queues and the slot hash.
#include <charconv>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "frame/redis/commands.h"
#include "frame/redis/redis.h"

namespace core::redis {

namespace {
// Shared text of the not-found error; callers are better served by testing with IsNil, which goes
// by the error's kind.
constexpr std::string_view kNilText = "redis: nil";
}  // namespace

// The local static is built once, on first use, and lives until the process ends, so the returned
// reference stays valid.
const Error& Nil() {
  static const Error nil = KindError(ErrorKind::kRedisNil, std::string(kNilText));
  return nil;
}

bool IsNil(const Error& e) { return Is(e, ErrorKind::kRedisNil); }

// Only an error reply fails here. A nil reply counts as Ok, whereas Text and Integer turn it into
// the Nil error.
Status Reply::AsStatus() const {
  if (type == Type::kError) return Fail(Errorf(str));
  return Ok();
}

// Integers are formatted, so 42 becomes "42". A nil reply becomes the Nil error, which keeps a
// missing value distinct from an empty string.
Result<std::string> Reply::Text() const {
  switch (type) {
    case Type::kString:
    case Type::kStatus:
      return str;
    case Type::kInteger:
      return std::to_string(integer);
    case Type::kNil:
      return Fail(Nil());
    case Type::kError:
      return Fail(Errorf(str));
    case Type::kArray:
      break;
  }
  return Fail(Errorf("redis: unexpected array reply, want a text"));
}

Result<int64_t> Reply::Integer() const {
  switch (type) {
    case Type::kInteger:
      return integer;
    case Type::kString:
    case Type::kStatus: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
      // The whole text must be a number: "12abc" parses as 12 but leaves p at the 'a' and fails.
      // An empty text, a leading '+' and a value beyond int64 fail too.
      if (ec != std::errc() || p != str.data() + str.size()) {
        return Fail(Errorf(fmt::format("redis: can't parse int reply: \"{}\"", str)));
      }
      return v;
    }
    case Type::kNil:
      return Fail(Nil());
    case Type::kError:
      return Fail(Errorf(str));
    case Type::kArray:
      break;
  }
  return Fail(Errorf("redis: unexpected array reply, want an integer"));
}

// Looks at top-level replies only; an error nested inside an array reply is not found. Nil replies
// do not count as errors, and errors after the first go unreported.
Status FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.IsError()) return Fail(Errorf(r.str));
  }
  return Ok();
}

// hash_ is the lowercase hex SHA-1 of the source, the form EVALSHA expects. The digest reads src_,
// not src, because the parameter has already been moved from.
Script::Script(std::string src) : src_(std::move(src)) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(src_.data(), src_.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  hash_.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 gives 'a', then '7'. The 20 bytes of a SHA-1 become 40
    // characters.
    hash_.push_back(kHex[md[i] >> 4]);
    hash_.push_back(kHex[md[i] & 15]);
  }
}

// ---- pipeline queue ----

size_t Pipe::Do(std::vector<std::string> args) {
  // Nothing is sent yet. The returned index is the command's place in the queue, and so the place
  // of its reply in what Exec answers: the first command gets 0.
  cmds_.push_back(std::move(args));
  return cmds_.size() - 1;
}
size_t Pipe::Del(const std::vector<std::string>& keys) { return Do(cmd::Del(keys)); }
size_t Pipe::Exists(const std::vector<std::string>& keys) { return Do(cmd::Exists(keys)); }
size_t Pipe::Get(const std::string& key) { return Do({"GET", key}); }
size_t Pipe::Set(const std::string& key, const std::string& value, Expiration expiration) {
  return Do(cmd::Set(key, value, expiration, false));
}
size_t Pipe::Expire(const std::string& key, Expiration expiration) { return Do(cmd::Expire(key, expiration)); }
size_t Pipe::HDel(const std::string& key, const std::vector<std::string>& fields) {
  return Do(cmd::HDel(key, fields));
}
size_t Pipe::HGet(const std::string& key, const std::string& field) { return Do({"HGET", key, field}); }
size_t Pipe::HGetAll(const std::string& key) { return Do({"HGETALL", key}); }
// Differs from HMSet only in the command name, but the replies differ: HSET answers the number of
// fields added, HMSET a status.
size_t Pipe::HSet(const std::string& key, const FieldValues& values) { return Do(cmd::HSet("HSET", key, values)); }
size_t Pipe::HMSet(const std::string& key, const FieldValues& values) {
  return Do(cmd::HSet("HMSET", key, values));
}
size_t Pipe::HSetNX(const std::string& key, const std::string& field, const std::string& value) {
  return Do({"HSETNX", key, field, value});
}

// For callers that need success or failure only: a failed exchange is reported first, then the
// first error reply. The other replies are discarded, so a queued GET that finds nothing does not
// fail the run.
Status Pipe::Run(const Ctx& ctx) {
  auto replies = Exec(ctx);
  if (!replies) return Fail(replies.error());
  return FirstError(*replies);
}

// ---- commands ----

namespace cmd {

std::vector<std::string> WithKeys(std::string name, const std::vector<std::string>& keys) {
  std::vector<std::string> args;
  args.reserve(keys.size() + 1);
  args.push_back(std::move(name));
  args.insert(args.end(), keys.begin(), keys.end());
  return args;
}

std::vector<std::string> Del(const std::vector<std::string>& keys) { return WithKeys("DEL", keys); }
std::vector<std::string> Exists(const std::vector<std::string>& keys) { return WithKeys("EXISTS", keys); }

std::vector<std::string> Set(const std::string& key, const std::string& value, Expiration expiration, bool nx) {
  std::vector<std::string> args{"SET", key, value};
  // Zero or a negative duration adds no expiry option, so the key is stored without a time to
  // live.
  if (expiration.count() > 0) {
    // The count is in milliseconds. Whole seconds go out as EX, the rest as PX so that no fraction
    // is lost: 5000 gives "EX 5", 1500 gives "PX 1500".
    if (expiration.count() % 1000 == 0) {
      args.push_back("EX");
      args.push_back(std::to_string(expiration.count() / 1000));
    } else {
      args.push_back("PX");
      args.push_back(std::to_string(expiration.count()));
    }
  }
  // With NX the server writes only when the key is absent, and answers nil otherwise.
  if (nx) args.push_back("NX");
  return args;
}

// Uses the same split as Set: 2000 gives "EXPIRE key 2", 1500 gives "PEXPIRE key 1500". Unlike
// Set, zero and negative values are passed on, and the server then deletes the key at once.
std::vector<std::string> Expire(const std::string& key, Expiration expiration) {
  if (expiration.count() % 1000 == 0) return {"EXPIRE", key, std::to_string(expiration.count() / 1000)};
  return {"PEXPIRE", key, std::to_string(expiration.count())};
}

std::vector<std::string> HDel(const std::string& key, const std::vector<std::string>& fields) {
  std::vector<std::string> args{"HDEL", key};
  args.insert(args.end(), fields.begin(), fields.end());
  return args;
}

std::vector<std::string> HSet(std::string name, const std::string& key, const FieldValues& values) {
  std::vector<std::string> args{std::move(name), key};
  // The name and the key, then two arguments per pair: three pairs make 8.
  args.reserve(2 + values.Pairs().size() * 2);
  for (const auto& [f, v] : values.Pairs()) {
    args.push_back(f);
    args.push_back(v);
  }
  return args;
}

// Changes ASCII letters only and ignores the locale; other bytes stay as they are. Besides command
// names, it makes the configured Redis type case-insensitive.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Finds the argument whose slot can route the command; nullopt means that no key was found.
std::optional<size_t> KeyIndex(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string name = Upper(args[0]);
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL" ||
      name == "FCALL_RO") {
    // The layout is name, script, key count, first key. {"EVAL", src, "1", "k"} therefore gives 3,
    // while a count of "0" gives nullopt, since what follows are plain arguments.
    if (args.size() < 4) return std::nullopt;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), n);
    if (ec != std::errc() || n <= 0) return std::nullopt;
    return 3;
  }
  // The subcommand comes first, as in OBJECT ENCODING key, so the key sits at index 2.
  if (name == "OBJECT" || name == "MEMORY" || name == "XINFO") return args.size() >= 3 ? std::optional<size_t>(2) : std::nullopt;
  static const char* const kKeyless[] = {
      "PING",     "ECHO",   "INFO",    "TIME",   "DBSIZE",   "FLUSHDB",  "FLUSHALL", "SCRIPT",   "CLUSTER",
      "CONFIG",   "CLIENT", "COMMAND", "KEYS",   "SCAN",     "RANDOMKEY", "MULTI",   "EXEC",     "DISCARD",
      "AUTH",     "SELECT", "READONLY", "READWRITE", "ASKING", "LASTSAVE", "SAVE",   "BGSAVE",   "SLOWLOG",
      "PUBLISH",  "WAIT",   "FUNCTION", "HELLO",  "SWAPDB",   "LATENCY",  "ACL",      "DEBUG",    "MONITOR",
      "SHUTDOWN", "ROLE",   "LOLWUT",  "BGREWRITEAOF", "UNWATCH"};
  // Without this check the argument after the name would pass for a key, for example the cursor of
  // SCAN.
  for (const char* k : kKeyless) {
    if (name == k) return std::nullopt;
  }
  return 1;
}

}  // namespace cmd

// CRC16-CCITT (XMODEM), the cluster's key hash.
uint16_t Crc16(std::string_view s) {
  uint16_t crc = 0;
  // Reading the bytes as unsigned keeps those from 0x80 up from being sign-extended into the upper
  // bits.
  for (unsigned char c : s) {
    crc ^= static_cast<uint16_t>(c) << 8;
    // Shifts out the highest bit first. The single byte 0x01 starts as 0x0100, reaches 0x8000
    // after seven shifts, and the eighth applies the polynomial, giving 0x1021.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Keys with the same tag share a slot: "{u1}.a" and "{u1}.b" both hash "u1". Only the first '{'
// and the next '}' count, so "a{{b}}" gives "{b"; an empty or unclosed tag means the whole key.
// The result is a view into key and must not outlive it.
std::string_view HashTag(std::string_view key) {
  auto open = key.find('{');
  if (open == std::string_view::npos) return key;
  auto close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

// The mask keeps the low 14 bits, so slots run from 0 to 16383.
uint16_t KeySlot(std::string_view key) { return Crc16(HashTag(key)) & 16383; }

}  // namespace core::redis
