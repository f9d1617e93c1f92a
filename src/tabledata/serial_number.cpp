/*
 * Builds serial-number texts by walking the schema's properties and joining the parts of each
 * one's rules in their listed order. Both public forms run the same walk and differ in whether a
 * newest record is consulted and in how faults are coded. One count is shared by reference across
 * the walk, so a linear part that raises it also raises it for the parts and properties handled
 * later. A faulty number part ends the walk, and properties written before it stay in the
 * document.
 */
#include "tabledata/serial_number.h"

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "schema/row_forms.h"
#include "util/number_util.h"
#include "util/time_util.h"

namespace core::tabledata {
namespace {

// The widest random number that still fits a 64-bit integer.
constexpr int64_t kMaxRandomWidth = 18;

// Chooses the error form: with `many` set, every fault carries the one batch code and names the
// field in its text; otherwise the field's own code wraps the cause.
struct Codes {
  bool many = false;
  Error Fault(int64_t single_code, const char* what, const Error& cause) const {
    if (many) return New400Response(kCodeUnnumbered, fmt::format("编号字段的{}错误: {}", what, cause.Text()));
    return Wrap400ErrResponse(cause, single_code, Json(), "");
  }
};

// Only the listed formats match, by exact text; an unknown one gives an empty text, so that part
// adds nothing to the number.
std::string TimePart(const std::string& format, const util::Time& now) {
  static const std::map<std::string, std::string> kPatterns{
      {"DD", "DD"},         {"MM", "MM"},         {"MMDD", "MMDD"},         {"YYYY", "YYYY"},
      {"HHmmss", "hhmmss"}, {"YYYYMM", "YYYYMM"}, {"YYYYMMDD", "YYYYMMDD"}, {"YYYYMMDD-HHmmss", "YYYYMMDD-hhmmss"},
  };
  auto it = kPatterns.find(format);
  if (it == kPatterns.end()) return "";
  return now.Local().Format(it->second);
}

// Zeros in front up to `width` characters; a minus sign counts and stays behind them.
std::string Pad(std::string text, int64_t width) {
  // "-5" at width 4 becomes "00-5". The signed comparison comes first, so a negative or smaller
  // width never reaches the unsigned subtraction.
  if (static_cast<int64_t>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

// An optional sign and then digits only: "+7" gives 7, while "-", "A12" and "12a" give null. The
// scan is needed because stoll alone would read "12a" as 12.
std::optional<int64_t> WholeInteger(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  // Digits beyond the 64-bit range make stoll throw; that counts as no number.
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

// Needs a string "orderType" in `num`, which the walk checks beforehand. `count` is both read and
// raised here.
Result<std::string> NumberPart(const Json& num, const std::string& key, int64_t& count, const Json* latest,
                               const Codes& codes) {
  auto bit = util::GetIntNumberFromMap(num, "bitNum");
  if (!bit) return Fail(codes.Fault(kCodeSerialBitNum, "bitNum", bit.error()));
  const std::string& order = num["orderType"].get_ref<const std::string&>();
  if (order == "linear") {
    auto start = util::GetIntNumberFromMap(num, "startNum");
    if (!start) return Fail(codes.Fault(kCodeSerialStartNum, "startNum", start.error()));
    auto step = util::GetIntNumberFromMap(num, "stepNum");
    if (!step) return Fail(codes.Fault(kCodeSerialStepNum, "stepNum", step.error()));
    // A step of 0 gives the same number every time: there is nothing to move past.
    if (latest != nullptr && *step != 0) {
      if (auto it = latest->find(key); it != latest->end()) {
        // With start 100, step 5 and count 3 the next number would be 115; a stored 122 raises
        // count to 22 / 5 + 1 = 5, which gives 125.
        if (auto last = WholeInteger(*it); last && *last >= *start + count * *step) {
          count = (*last - *start) / *step + 1;
        }
      }
    }
    std::string text = std::to_string(*start + *step * count);
    // Only a boolean true turns the zero padding off; any other value keeps it.
    const Json* no_patch = num.contains("notPatchNum") ? &num["notPatchNum"] : nullptr;
    if (!(no_patch != nullptr && no_patch->is_boolean() && no_patch->get<bool>())) text = Pad(std::move(text), *bit);
    return text;
  }
  if (order == "random") {
    // Checked before the powers are taken, since 10^19 would not fit the cast to a 64-bit integer.
    if (*bit < 0 || *bit > kMaxRandomWidth) {
      Error cause = Errorf(fmt::format("随机编号位数{}超出范围0-{}", *bit, kMaxRandomWidth));
      return Fail(codes.Fault(kCodeSerialBitNum, "bitNum", cause));
    }
    // Width 3 draws from 100 to 999, so the text has its full width without padding; width 0 gives
    // "0".
    const auto low = static_cast<int64_t>(std::pow(10.0, static_cast<double>(*bit - 1)));
    const auto high = static_cast<int64_t>(std::pow(10.0, static_cast<double>(*bit)));
    if (high - low <= 0) return std::to_string(low);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> pick(0, high - low - 1);
    return std::to_string(low + pick(rng));
  }
  // Any other order type adds an empty text, though a bad "bitNum" has already failed above.
  return std::string();
}

// The rules of a serial-number property (its "config" is "编号"); null for any other property.
const Json* SerialRules(const Json& prop) {
  if (!prop.is_object()) return nullptr;
  auto config = prop.find("config");
  if (config == prop.end() || *config != "编号") return nullptr;
  auto rules = prop.find("serialRules");
  if (rules == prop.end() || !rules->is_array()) return nullptr;
  return &*rules;
}

Status Walk(const entity::TableSchema& def, Json& doc, int64_t count, const Json* latest, const Codes& codes,
            const util::Time& now, bool keep_given = false) {
  const Json* props = schema::Properties(def);
  if (props == nullptr || !doc.is_object()) return Ok();
  for (const auto& [key, prop] : props->items()) {
    const Json* rules = SerialRules(prop);
    if (rules == nullptr || rules->empty()) continue;
    // Only a non-empty text is kept; a missing, empty or non-text value is numbered anew.
    if (keep_given) {
      auto given = doc.find(key);
      if (given != doc.end() && given->is_string() && !given->get_ref<const std::string&>().empty()) continue;
    }
    std::string out;
    for (const auto& part : *rules) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      if (type == part.end() || !type->is_string()) continue;
      const std::string& t = type->get_ref<const std::string&>();
      if (t == "num") {
        auto num = part.find("num");
        if (num == part.end() || !num->is_object()) continue;
        auto order = num->find("orderType");
        if (order == num->end() || !order->is_string()) continue;
        auto text = NumberPart(*num, key, count, latest, codes);
        if (!text) return Fail(text.error());
        out += *text;
      } else if (t == "text") {
        if (auto v = part.find("text"); v != part.end() && v->is_string()) out += v->get_ref<const std::string&>();
      } else if (t == "time") {
        if (auto v = part.find("time"); v != part.end() && v->is_string()) out += TimePart(*v, now);
      }
    }
    // Written even when no part gave any text, replacing what the document held under this key.
    doc[key] = out;
  }
  return Ok();
}

}  // namespace

std::vector<std::string> LinearSerialProperties(const entity::TableSchema& def) {
  std::vector<std::string> out;
  const Json* props = schema::Properties(def);
  if (props == nullptr || !props->is_object()) return out;
  for (const auto& [key, prop] : props->items()) {
    const Json* rules = SerialRules(prop);
    if (rules == nullptr) continue;
    for (const auto& part : *rules) {
      if (!part.is_object() || part.value("type", Json()) != "num") continue;
      auto num = part.find("num");
      if (num == part.end() || !num->is_object()) continue;
      if (num->value("orderType", Json()) == "linear") {
        out.push_back(key);
        // One linear part is enough, so a property is listed once however many it has.
        break;
      }
    }
  }
  return out;
}

Status CheckTablePropertyDefaultSerialNumber(const entity::TableSchema& def, Json& doc, int64_t count,
                                             const Json& latest, const util::Time& now, bool keep_given) {
  const Json empty = Json::object();
  // A newest record that is no object is replaced by an empty one, which holds no stored number,
  // so the count stays as given.
  return Walk(def, doc, count, latest.is_object() ? &latest : &empty, Codes{false}, now, keep_given);
}

Status CheckTablePropertyManyDefaultSerialNumber(Json& doc, int64_t sequence, const entity::TableSchema& def,
                                                 const util::Time& now) {
  // Without a newest record the sequence is used as it stands: start 1, step 1 and sequence 10
  // give 11.
  return Walk(def, doc, sequence, nullptr, Codes{true}, now);
}

}  // namespace core::tabledata
