#include "tabledata/page_text.h"

#include "util/json_text.h"

namespace core::tabledata {

PageText::PageText(const std::vector<std::string>& keys) {
  keys_.reserve(keys.size());
  for (const auto& key : keys) {
    std::string text;
    text.reserve(key.size() + 3);
    util::AppendJsonString(text, key);
    text += ':';
    keys_.push_back(std::move(text));
  }
}

void PageText::AppendMember(std::string& out, const Json* row, size_t k, bool& first) const {
  if (!schema::RowPage::Present(row[k])) return;
  if (!first) out += ',';
  first = false;
  out += keys_[k];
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
  return page.rows * (page.keys.size() * 24 + added_per_record + 2) + 2;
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
