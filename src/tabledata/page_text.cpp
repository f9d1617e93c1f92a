#include "tabledata/page_text.h"

#include "util/json_text.h"

namespace core::tabledata {

PageText::PageText(const std::vector<std::string>& keys) {
  keys_.reserve(keys.size());
  for (const auto& key : keys) {
    std::string text = ",";
    text.reserve(key.size() + 4);
    util::AppendJsonString(text, key);
    text += ':';
    keys_.push_back(std::move(text));
  }
}

void PageText::AppendMember(std::string& out, const Json* row, size_t k, bool& first) const {
  if (!schema::RowPage::Present(row[k])) return;
  // The key's text with the comma before it, from its second character on for the first member.
  const std::string& key = keys_[k];
  out.append(key.data() + (first ? 1 : 0), key.size() - (first ? 1 : 0));
  first = false;
  util::AppendJson(out, row[k]);
}

void PageText::AppendRecord(std::string& out, const schema::RowPage& page, size_t r) const {
  if (page.IsLoose(r)) {
    util::AppendJson(out, page.loose.at(r));
    return;
  }
  const Json* row = page.Row(r);
  out += '{';
  bool first = true;
  for (size_t k = 0; k < keys_.size(); ++k) AppendMember(out, row, k, first);
  out += '}';
}

size_t PageText::Estimate(const schema::RowPage& page, size_t added_per_record) {
  // From the values themselves: a text by its length (with room for some escapes), every other value as a number's
  // longest text. The walk costs far less than the page's text growing several times while it is written.
  size_t keys = 0;
  for (const auto& k : page.keys) keys += k.size() + 4;
  size_t size = 2 + page.rows * (added_per_record + 2);
  for (size_t r = 0; r < page.rows; ++r) {
    const Json* row = page.Row(r);
    for (size_t k = 0; k < page.keys.size(); ++k) {
      const Json& v = row[k];
      if (!schema::RowPage::Present(v)) continue;
      size += v.is_string() ? v.get_ref<const std::string&>().size() * 9 / 8 + 3 : 24;
    }
  }
  return size + page.rows * keys;
}

void PageText::Append(std::string& out, const schema::RowPage& page) {
  const PageText writer(page.keys);
  out.reserve(out.size() + Estimate(page));
  out += '[';
  for (size_t r = 0; r < page.rows; ++r) {
    if (r > 0) out += ',';
    writer.AppendRecord(out, page, r);
  }
  out += ']';
}

}  // namespace core::tabledata
