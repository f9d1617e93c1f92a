// The converters between an API form and its row type, built from a table of conversion rules, one per key, in the
// order in which the keys are converted. Each rule names the members on both sides and the word that its error
// texts carry; departures from the common rules are flags or, where a resource needs its own step, a custom rule.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/codec.h"
#include "entity/row.h"

namespace core::entity {

// The error words of a rule. A text holding "{}" is a whole pattern (the cause goes where "{}" stands; "{}" alone
// returns the cause unchanged); any other text is the key's word in the common patterns
// "<form> field <word> err, {}" (to the row) and "<row> field <word> err, {}" (from the row).
struct Words {
  std::string to;
  std::string from;
  Words(const char* both) : to(both), from(both) {}
  Words(std::string both) : to(both), from(std::move(both)) {}
  Words(std::string t, std::string f) : to(std::move(t)), from(std::move(f)) {}
};

// Flags of the conversion rules (beside kObj and kList, which the json rule checks when it decodes).
enum RuleFlag : unsigned {
  kNonEmptyOnly = 1u << 8,       // to the row only with at least one entry or key
  kFromNonEmptyText = 1u << 9,   // from the row only when the text is not empty
  kEmptyWhenAbsent = 1u << 10,   // from the row: an absent column gives an empty object
  kToNoError = 1u << 11,         // to the row: an encoding failure is not reported and leaves the empty text
  kToSkipOnError = 1u << 12,     // to the row: an encoding failure leaves the column absent, without an error
  kNullKeeps = 1u << 13,         // from the row: a stored null leaves the member as it is
  kToOnly = 1u << 14,            // not converted from the row
  kFromOnly = 1u << 15,          // not converted to the row
  kClientInstant = 1u << 16,     // time text to the row: a "Z" or an offset in the text is applied
};

// A rule's flags mix both sets (`kObj | kNonEmptyOnly`) into one mask; combining two enumerations is deprecated, so
// the mix is spelled out here once.
constexpr unsigned operator|(Opt a, RuleFlag b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
constexpr unsigned operator|(RuleFlag a, Opt b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }

enum class RefMode {
  kNormal,        // the related form only from an attached row
  kEmptyOnError,  // an attached row that fails to convert gives an empty form and no error
  kIdOnly,        // without an attached row, a non-empty id gives a form holding only that id
  kToOnly,        // the row holds only the id; nothing is converted back
};

namespace detail {

inline std::string Pattern(const std::string& word, std::string_view side_name) {
  if (word.find("{}") != std::string::npos) return word;
  return fmt::format("{} field {} err, {{}}", side_name, word);
}
inline std::string IndexPattern(const std::string& word, std::string_view row_name) {
  if (word.find("{}") != std::string::npos) return word;
  return fmt::format("{} field {} index [{{}}] err, {{}}", row_name, word);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
bool Present(const M& v) {
  if constexpr (std::is_same_v<M, Json>) return !v.is_null();
  else if constexpr (IsOptional<M>::value) return v.has_value();
  else if constexpr (requires { v.get(); v.reset(); }) return v != nullptr;
  else if constexpr (std::is_same_v<M, std::string>) return !v.empty();
  else if constexpr (requires { v.empty(); }) return !v.empty();
  else return true;
}

template <class M>
bool HasEntries(const M& v) {
  if constexpr (std::is_same_v<M, Json>) {
    if (v.is_null()) return false;
    if (v.is_object() || v.is_array()) return !v.empty();
    return true;
  } else if constexpr (IsOptional<M>::value) {
    return v.has_value() && HasEntries(*v);
  } else if constexpr (requires { v.empty(); }) {
    return !v.empty();
  } else {
    return Present(v);
  }
}

template <class M>
void SetEmptyObject(M& v) {
  if constexpr (std::is_same_v<M, Json>) v = Json::object();
  else if constexpr (IsOptional<M>::value) v.emplace();
  else v = M{};
}

}  // namespace detail

template <class S, class R>
class Converter {
 public:
  using To = std::function<Status(const S&, R&)>;
  using From = std::function<Status(const R&, S&)>;

  // form: the API form's name in lower camel case ("userSchema"); row: the row type's ("user"). The missing-row
  // text is "<row> is nil" unless changed.
  Converter(std::string form, std::string row)
      : form_(std::move(form)), row_(std::move(row)), nil_text_(row_ + " is nil") {}

  Converter& NilText(std::string text) {
    nil_text_ = std::move(text);
    return *this;
  }

  // copied: a required text; to the row only when not empty.
  template <class CS, class CR>
  Converter& Copied(std::string CS::*api, std::string CR::*col, unsigned flags = 0) {
    Add(flags & kFromOnly ? To{} : To{[api, col](const S& s, R& r) {
          if (!(s.*api).empty()) r.*col = s.*api;
          return Ok();
        }},
        flags & kToOnly ? From{} : From{[api, col](const R& r, S& s) {
          s.*api = r.*col;
          return Ok();
        }});
    return *this;
  }

  // optional: an optional text column; set when the API text is not empty.
  template <class CS, class CR>
  Converter& Optional(std::string CS::*api, std::optional<std::string> CR::*col, unsigned flags = 0) {
    Add(flags & kFromOnly ? To{} : To{[api, col](const S& s, R& r) {
          if (!(s.*api).empty()) r.*col = s.*api;
          return Ok();
        }},
        flags & kToOnly ? From{} : From{[api, col](const R& r, S& s) {
          if (r.*col) s.*api = *(r.*col);
          return Ok();
        }});
    return *this;
  }

  // value: an optional boolean, number or text copied as it is, absent staying absent.
  template <class CS, class CR, class A, class B>
  Converter& Value(std::optional<A> CS::*api, std::optional<B> CR::*col, unsigned flags = 0) {
    Add(flags & kFromOnly ? To{} : To{[api, col](const S& s, R& r) {
          if (s.*api) r.*col = static_cast<B>(*(s.*api));
          return Ok();
        }},
        flags & kToOnly ? From{} : From{[api, col](const R& r, S& s) {
          if (r.*col) s.*api = static_cast<A>(*(r.*col));
          return Ok();
        }});
    return *this;
  }

  // json: a nested value stored as JSON text in an optional text column (or in a plain text column, where the
  // empty text is no value).
  template <class CS, class CR, class M, class C>
    requires(std::is_same_v<C, std::optional<std::string>> || std::is_same_v<C, std::string>)
  Converter& JsonText(M CS::*api, C CR::*col, Words words, unsigned flags = 0) {
    std::string to_pat = detail::Pattern(words.to, form_);
    std::string from_pat = detail::Pattern(words.from, row_);
    To to;
    if (!(flags & kFromOnly)) {
      to = [api, col, flags, to_pat](const S& s, R& r) -> Status {
        const M& v = s.*api;
        if (!detail::Present(v)) return Ok();
        if ((flags & kNonEmptyOnly) && !detail::HasEntries(v)) return Ok();
        auto text = EncodeJson(Codec<M>::Encode(v));
        if (!text) {
          if (flags & kToNoError) {
            r.*col = std::string();
            return Ok();
          }
          if (flags & kToSkipOnError) return Ok();
          return Fail(FieldError(to_pat, text.error()));
        }
        r.*col = std::move(*text);
        return Ok();
      };
    }
    From from;
    if (!(flags & kToOnly)) {
      from = [api, col, flags, from_pat](const R& r, S& s) -> Status {
        const std::string* stored = nullptr;
        if constexpr (std::is_same_v<C, std::string>) {
          if (!(r.*col).empty()) stored = &(r.*col);
        } else {
          if (r.*col && !((flags & kFromNonEmptyText) && (r.*col)->empty())) stored = &*(r.*col);
        }
        if (!stored) {
          if (flags & kEmptyWhenAbsent) detail::SetEmptyObject(s.*api);
          return Ok();
        }
        auto parsed = ParseJsonText(*stored);
        if (!parsed) return Fail(FieldError(from_pat, parsed.error()));
        if ((flags & kNullKeeps) && parsed->is_null()) return Ok();
        if (auto st = CheckKind(*parsed, flags, JsonPath{}); !st) return Fail(FieldError(from_pat, st.error()));
        if (auto st = Codec<M>::Decode(*parsed, s.*api, JsonPath{}); !st) return Fail(FieldError(from_pat, st.error()));
        return Ok();
      };
    }
    Add(std::move(to), std::move(from));
    return *this;
  }

  // time: a time text of the form and a time column (optional, or a plain time that is always present).
  template <class CS, class CR, class T>
    requires(std::is_same_v<T, Time> || std::is_same_v<T, std::optional<Time>>)
  Converter& TimeText(std::string CS::*api, T CR::*col, Words words, unsigned flags = 0) {
    std::string to_pat = detail::Pattern(words.to, form_);
    To to;
    if (!(flags & kFromOnly)) {
      const bool instant = (flags & kClientInstant) != 0;
      to = [api, col, to_pat, instant](const S& s, R& r) -> Status {
        if ((s.*api).empty()) return Ok();
        auto t = instant ? ParseClientInstant(s.*api) : ParseClientTime(s.*api);
        if (!t) return Fail(FieldError(to_pat, t.error()));
        r.*col = *t;
        return Ok();
      };
    }
    From from;
    if (!(flags & kToOnly)) {
      from = [api, col](const R& r, S& s) -> Status {
        if constexpr (std::is_same_v<T, Time>) {
          s.*api = FormatRfc3339(r.*col);
        } else {
          if (r.*col) s.*api = FormatRfc3339(*(r.*col));
        }
        return Ok();
      };
    }
    Add(std::move(to), std::move(from));
    return *this;
  }

  // The creation time: never taken from the form, written back as RFC 3339.
  template <class CS, class CR, class T>
  Converter& CreateTime(std::string CS::*api, T CR::*col) {
    return TimeText(api, col, Words("{}"), kFromOnly);
  }

  // reference: the related resource's id in a reference column, the related row attached beside it.
  template <class CS, class CR, class CA, class XS, class X>
  Converter& Ref(Ptr<XS> CS::*api, std::string CR::*col, Ptr<X> CA::*attached, Words words,
                 RefMode mode = RefMode::kNormal) {
    std::string from_pat = detail::Pattern(words.from, row_);
    To to = [api, col](const S& s, R& r) -> Status {
      if (s.*api) r.*col = (s.*api)->id;
      return Ok();
    };
    From from;
    if (mode != RefMode::kToOnly) {
      from = [api, col, attached, from_pat, mode](const R& r, S& s) -> Status {
        const auto& rel = r.*attached;
        if (!rel) {
          if (mode == RefMode::kIdOnly && !(r.*col).empty()) {
            auto f = std::make_shared<XS>();
            f->id = r.*col;
            s.*api = std::move(f);
          }
          return Ok();
        }
        auto f = std::make_shared<XS>();
        if (auto st = f->FromEntity(rel.get()); !st) {
          if (mode == RefMode::kEmptyOnError) {
            s.*api = std::make_shared<XS>();
            return Ok();
          }
          return Fail(FieldError(from_pat, st.error()));
        }
        s.*api = std::move(f);
        return Ok();
      };
    }
    Add(std::move(to), std::move(from));
    return *this;
  }

  // related list: the attached related rows converted in order, their ids copied when at least one is attached.
  template <class CS, class CSI, class CR, class CRI, class XS, class X, class Ids, class RowIds>
  Converter& RelList(std::vector<Ptr<XS>> CS::*api, Ids CSI::*api_ids, std::vector<Ptr<X>> CR::*attached,
                     RowIds CRI::*attached_ids, Words words) {
    std::string pat = detail::IndexPattern(words.from, row_);
    From from = [api, api_ids, attached, attached_ids, pat](const R& r, S& s) -> Status {
      const auto& rows = r.*attached;
      std::vector<Ptr<XS>> out;
      out.reserve(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        auto f = std::make_shared<XS>();
        if (auto st = f->FromEntity(rows[i].get()); !st) return Fail(IndexError(pat, i, st.error()));
        out.push_back(std::move(f));
      }
      if (!rows.empty()) {
        s.*api = std::move(out);
        s.*api_ids = r.*attached_ids;
      }
      return Ok();
    };
    Add(To{}, std::move(from));
    return *this;
  }

  // A step of the resource's own.
  Converter& Custom(To to, From from) {
    Add(std::move(to), std::move(from));
    return *this;
  }

  const std::string& FormName() const { return form_; }
  const std::string& RowName() const { return row_; }

  Result<R> ToEntity(const S& s) const {
    R r{};
    for (const auto& rule : rules_) {
      if (!rule.to) continue;
      if (auto st = rule.to(s, r); !st) return Fail(st.error());
    }
    return r;
  }

  Status FromEntity(const R* r, S& s) const {
    if (!r) return Fail(Errorf(nil_text_));
    for (const auto& rule : rules_) {
      if (!rule.from) continue;
      if (auto st = rule.from(*r, s); !st) return st;
    }
    return Ok();
  }

 private:
  struct Rule {
    To to;
    From from;
  };
  void Add(To to, From from) { rules_.push_back(Rule{std::move(to), std::move(from)}); }

  std::string form_;
  std::string row_;
  std::string nil_text_;
  std::vector<Rule> rules_;
};

}  // namespace core::entity

// Declares, inside a row type, its table name, its column table and the store row conversions.
#define CORE_ENTITY_ROW(RowT)                                                                        \
  static std::string_view TableName();                                                              \
  static const ::core::entity::RowTable<RowT>& RowFields();                                          \
  static ::core::sql::TableModel Model() { return RowFields().Model(); }                            \
  ::core::sql::Row ToRow() const { return RowFields().ToRow(*this); }                               \
  ::core::Status FromRow(const ::core::sql::Row& row) { return RowFields().FromRow(row, *this); }  \
  ::core::Json ToRowJson() const { return RowFields().ToRowJson(*this); }

// Defines what CORE_ENTITY_ROW declares; `build` returns the RowTable.
#define CORE_ENTITY_ROW_IMPL(RowT, table_name, build)              \
  std::string_view RowT::TableName() { return table_name; }       \
  const ::core::entity::RowTable<RowT>& RowT::RowFields() {        \
    static const ::core::entity::RowTable<RowT> t = build();      \
    return t;                                                    \
  }

// Declares, inside an API form, its converters and its JSON.
#define CORE_ENTITY_FORM(Form, RowT)                                                        \
  ::core::Result<RowT> ToEntity() const;                                                   \
  ::core::Status FromEntity(const RowT* row);                                              \
  ::core::Status FromEntity(const RowT& row) { return FromEntity(&row); }                  \
  static const ::core::entity::JsonTable<Form>& JsonFields();                             \
  ::core::Json ToJson() const { return JsonFields().Encode(*this); }                      \
  ::core::Status FromJson(const ::core::Json& j) { return JsonFields().Decode(j, *this); }

// The same for the forms whose ToEntity cannot fail and returns the row alone.
#define CORE_ENTITY_FORM_NOFAIL(Form, RowT)                                                 \
  RowT ToEntity() const;                                                                   \
  ::core::Status FromEntity(const RowT* row);                                              \
  ::core::Status FromEntity(const RowT& row) { return FromEntity(&row); }                  \
  static const ::core::entity::JsonTable<Form>& JsonFields();                             \
  ::core::Json ToJson() const { return JsonFields().Encode(*this); }                      \
  ::core::Status FromJson(const ::core::Json& j) { return JsonFields().Decode(j, *this); }

// Defines what CORE_ENTITY_FORM declares from the converter and JSON table builders.
#define CORE_ENTITY_FORM_IMPL(Form, RowT, conv, json)                                                     \
  ::core::Result<RowT> Form::ToEntity() const { return conv().ToEntity(*this); }                         \
  ::core::Status Form::FromEntity(const RowT* row) { return conv().FromEntity(row, *this); }             \
  const ::core::entity::JsonTable<Form>& Form::JsonFields() {                                           \
    static const ::core::entity::JsonTable<Form> t = json();                                            \
    return t;                                                                                           \
  }

#define CORE_ENTITY_FORM_NOFAIL_IMPL(Form, RowT, conv, json)                                               \
  RowT Form::ToEntity() const { return *conv().ToEntity(*this); }                                         \
  ::core::Status Form::FromEntity(const RowT* row) { return conv().FromEntity(row, *this); }             \
  const ::core::entity::JsonTable<Form>& Form::JsonFields() {                                           \
    static const ::core::entity::JsonTable<Form> t = json();                                            \
    return t;                                                                                           \
  }

// Defines the JSON table of a nested record.
#define CORE_ENTITY_RECORD(Rec) static const ::core::entity::JsonTable<Rec>& JsonFields();
#define CORE_ENTITY_RECORD_IMPL(Rec, json)                     \
  const ::core::entity::JsonTable<Rec>& Rec::JsonFields() {    \
    static const ::core::entity::JsonTable<Rec> t = json();    \
    return t;                                                  \
  }
