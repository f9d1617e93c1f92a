#include "entity/base.h"

#include <atomic>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "frame/base/clock.h"
#include "util/json_text.h"
#include "util/number_text.h"
#include "util/value_util.h"

namespace core::entity {
namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool ValidDate(int y, int mo, int d) {
  using namespace std::chrono;
  return year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}.ok();
}

void HexByte(std::string& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

struct ObjectIdState {
  uint8_t process[5];
  std::atomic<uint32_t> counter;
  ObjectIdState() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
    uint64_t r = gen();
    for (int i = 0; i < 5; ++i) process[i] = static_cast<uint8_t>(r >> (8 * i));
    counter.store(static_cast<uint32_t>(gen() & 0xFFFFFF));
  }
};

bool Finite(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : v)
        if (!Finite(e)) return false;
      return true;
    default:
      return true;
  }
}

const Json* FirstNonFinite(const Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return &v;
  if (v.is_array() || v.is_object())
    for (const auto& e : v)
      if (const Json* p = FirstNonFinite(e)) return p;
  return nullptr;
}

std::string ParseErrorText(std::string what, std::string_view text) {
  // The library's message carries its own prefix; keep the part that says what went wrong.
  auto pos = what.find("] ");
  if (pos != std::string::npos) what = what.substr(pos + 2);
  if (text.empty()) return "unexpected end of JSON input";
  return what;
}

}  // namespace

std::string FormatRfc3339(const Time& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  // Written digit by digit (a page of records formats a time per record and column): the text of Time::Rfc3339,
  // which stays the answer for the years and offsets this layout has no room for.
  const util::CivilFields f = t.Fields();
  const int32_t abs_offset = f.offset < 0 ? -f.offset : f.offset;
  if (f.year < 0 || f.year > 9999 || abs_offset / 3600 > 99) return t.Rfc3339();
  char buf[25];
  auto two = [&buf](size_t at, int v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<int>(f.year / 100));
  two(2, static_cast<int>(f.year % 100));
  buf[4] = '-';
  two(5, f.month);
  buf[7] = '-';
  two(8, f.day);
  buf[10] = 'T';
  two(11, f.hour);
  buf[13] = ':';
  two(14, f.minute);
  buf[16] = ':';
  two(17, f.second);
  if (f.offset == 0) {
    buf[19] = 'Z';
    return std::string(buf, 20);
  }
  buf[19] = f.offset < 0 ? '-' : '+';
  two(20, abs_offset / 3600);
  buf[22] = ':';
  two(23, abs_offset / 60 % 60);
  return std::string(buf, 25);
}

namespace {

// Days since 1970-01-01 of a valid proleptic Gregorian date of years 1-9999.
int64_t DaysFromDate(int y, int mo, int d) {
  y -= mo <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The store's layout with a valid date and clock: the fields ParseLocal reads at once.
bool StoreClock(std::string_view text, int& y, int& mo, int& d, int& h, int& mi, int& sec) {
  return text.size() >= 19 && text[4] == '-' && text[7] == '-' && (text[10] == ' ' || text[10] == 'T') &&
         text[13] == ':' && text[16] == ':' && Digits(text, 0, 4, y) && Digits(text, 5, 2, mo) &&
         Digits(text, 8, 2, d) && Digits(text, 11, 2, h) && Digits(text, 14, 2, mi) && Digits(text, 17, 2, sec) &&
         y >= 1 && mo >= 1 && mo <= 12 && d >= 1 && ValidDate(y, mo, d) && h <= 23 && mi <= 59 && sec <= 59;
}

}  // namespace

bool StoreTextToRfc3339(std::string& text) {
  static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!StoreClock(text, y, mo, d, h, mi, sec)) return false;
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0) {
    text.assign(kZero);
    return true;
  }
  // The instant is the clock reading less the local offset in force then (Time::Date's rule). When the offset at
  // that instant is the one assumed, the instant's local clock is the text's own, and only the offset is new; when
  // it is not (a reading near a change of offset), the general road.
  static const util::Zone local = util::Zone::Local();
  const int64_t wall = DaysFromDate(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
  const int32_t offset = local.OffsetAt(wall);
  if (local.OffsetAt(wall - offset) != offset) return false;
  // The instant of the zero time, named in a zone east of UTC, is the zero time.
  constexpr int64_t kZeroUnix = -62135596800;
  if (wall - offset == kZeroUnix) {
    text.assign(kZero);
    return true;
  }
  const int32_t abs_offset = offset < 0 ? -offset : offset;
  if (abs_offset / 3600 > 99) return false;
  // The clock as it stands, then the offset: "YYYY-MM-DDThh:mm:ss" and "Z" or "+hh:mm".
  text.resize(19);
  text[10] = 'T';
  if (offset == 0) {
    text += 'Z';
    return true;
  }
  const int hours = abs_offset / 3600, minutes = abs_offset / 60 % 60;
  const char zone[6] = {offset < 0 ? '-' : '+',
                        static_cast<char>('0' + hours / 10),
                        static_cast<char>('0' + hours % 10),
                        ':',
                        static_cast<char>('0' + minutes / 10),
                        static_cast<char>('0' + minutes % 10)};
  text.append(zone, sizeof zone);
  return true;
}

std::string FormatLocal(const Time& t) { return t.Local().Text(); }

Result<Time> ParseLocal(std::string_view text) {
  // The store writes "YYYY-MM-DD hh:mm:ss"; a "T", fractions or a zone behind the seconds are not applied.
  // That layout with a valid date and clock is read here at once; anything else (and every error) takes the
  // general parser below.
  if (int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0; StoreClock(text, y, mo, d, h, mi, sec)) {
    if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0) return Time{};
    return Time::Date(y, mo, d, h, mi, sec, 0, util::Zone::Local());
  }
  std::string clock(text.substr(0, std::min<size_t>(text.size(), 19)));
  if (clock.size() == 19 && clock[10] == 'T') clock[10] = ' ';
  if (clock == "0001-01-01 00:00:00") return Time{};
  if (clock.size() == 10) return util::ConvertStringToTime("YYYY-MM-DD", clock, util::Zone::Local());
  return util::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", clock, util::Zone::Local());
}

Result<Time> ParseClientTime(std::string_view text) {
  return util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
}

Result<Time> ParseClientInstant(std::string_view text) {
  // The offset as the layout of ParseClientTime places it: a "Z", or the last six characters "+hh:mm" of a text of
  // 25 or more.
  std::optional<int32_t> offset;
  const size_t n = text.size();
  if (text.find('Z') != std::string_view::npos) {
    offset = 0;
  } else if ((n == 25 || n >= 27) && (text[n - 6] == '+' || text[n - 6] == '-') && text[n - 3] == ':') {
    int oh = 0, om = 0;
    if (!Digits(text, n - 5, 2, oh) || !Digits(text, n - 2, 2, om)) return ParseClientTime(text);
    offset = (oh * 3600 + om * 60) * (text[n - 6] == '-' ? -1 : 1);
  }
  if (!offset) return ParseClientTime(text);
  auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Fixed("", *offset));
  if (!t) return Fail(t.error());
  return t->Local();
}

Result<Time> ParseRfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  bool ok = text.size() >= 20 && Digits(text, 0, 4, y) && text[4] == '-' && Digits(text, 5, 2, mo) &&
            text[7] == '-' && Digits(text, 8, 2, d) && (text[10] == 'T' || text[10] == 't') &&
            Digits(text, 11, 2, h) && text[13] == ':' && Digits(text, 14, 2, mi) && text[16] == ':' &&
            Digits(text, 17, 2, s);
  size_t pos = 19;
  if (ok && pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  long off = 0;
  if (ok && pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
    off = 0;
  } else if (ok && pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh, om;
    ok = Digits(text, pos + 1, 2, oh) && Digits(text, pos + 4, 2, om);
    off = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
  } else {
    ok = false;
  }
  if (!ok || !ValidDate(y, mo, d) || h > 23 || mi > 59 || s > 59)
    return Fail(Errorf(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", text)));
  auto utc = util::Time::Date(y, mo, d, h, mi, s, 0, util::Zone::Utc());
  return util::Time::Unix(utc.UnixSeconds() - off, 0, util::Zone::Local());
}

Json CustomBytes::MarshalJSON() const {
  if (!bytes) return Json();
  Json out = Json::array();
  for (auto b : *bytes) out.push_back(static_cast<unsigned>(b));
  return out;
}

std::string NewObjectId() {
  static ObjectIdState state;
  auto now = SystemClock()->Now().time_since_epoch();
  uint32_t secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  uint32_t n = state.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  std::string out;
  out.reserve(24);
  for (int i = 3; i >= 0; --i) HexByte(out, static_cast<uint8_t>(secs >> (8 * i)));
  for (auto b : state.process) HexByte(out, b);
  for (int i = 2; i >= 0; --i) HexByte(out, static_cast<uint8_t>(n >> (8 * i)));
  return out;
}

std::string ToString(const Json& v) { return util::InterfaceTypeToString(v); }

Result<std::string> EncodeJson(const Json& v) {
  if (!Finite(v)) {
    const Json* bad = FirstNonFinite(v);
    return Fail(Errorf(fmt::format("json: unsupported value: {}", util::FormatJsonFloat(bad->get<double>()))));
  }
  return util::JsonEncode(v);
}

void NormalizeNumbers(Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& e : v) NormalizeNumbers(e);
      return;
    default:
      return;
  }
}

Result<Json> ParseJsonText(std::string_view text) {
  auto parsed = util::ParseJson(text);
  if (!parsed) return Fail(Errorf(ParseErrorText(parsed.error().Text(), text)));
  return parsed;
}

Result<Json> DecodeJson(std::string_view text) {
  auto v = ParseJsonText(text);
  if (v) NormalizeNumbers(*v);
  return v;
}

Error FieldError(std::string_view pattern, std::string_view cause) {
  return Errorf(fmt::format(fmt::runtime(pattern), cause));
}

Error FieldError(std::string_view pattern, const Error& cause) { return FieldError(pattern, cause.Text()); }

Error IndexError(std::string_view pattern, size_t index, const Error& cause) {
  return Errorf(fmt::format(fmt::runtime(pattern), index, cause.Text()));
}

}  // namespace core::entity
