#include "tabledata/page_text.h"

#include <charconv>

#include "entity/base.h"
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
  AppendKey(out, k, first);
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

Status PageText::AppendCells(std::string& out, const schema::RowType& type, const sql::Cells& cells, bool zero_times) {
  constexpr size_t npos = std::string_view::npos;
  // The columns a grid read keeps, as it names them.
  std::vector<std::string> names;
  std::vector<size_t> cell_of;
  for (size_t c = 0; c < cells.Columns().size(); ++c) {
    if (!cells.Kept(c)) continue;
    names.push_back(cells.Columns()[c]);
    cell_of.push_back(c);
  }
  const size_t rows = cells.Rows();
  auto plan = type.PlanPage(names, zero_times);
  if (!plan) {
    // A type whose rows go through a document each: through the grid.
    sql::RowGrid grid;
    grid.values.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
      auto& row = grid.values.emplace_back();
      row.reserve(cell_of.size());
      for (size_t c : cell_of) row.push_back(cells.Value(r, c));
    }
    grid.columns = std::move(names);
    auto page = type.TakePage(std::move(grid), zero_times);
    if (!page) return Fail(page.error());
    Append(out, *page);
    return Ok();
  }
  // Per member of the page: the cell it is read from and how. A text, an integer and a time text of the store's
  // layout are written from the driver's text; anything else goes through the value the grid would hold.
  enum class Way { kValue, kText, kInteger, kTime };
  struct Member {
    size_t cell = npos;
    const schema::RowColumn* column = nullptr;
    Way way = Way::kValue;
    bool omit_empty_text = false;
    std::string null_text;  // the member's value when the cell is NULL; empty: the member is left out
  };
  std::vector<Member> members(plan->keys.size());
  for (size_t j = 0; j < names.size(); ++j) {
    const size_t k = plan->slot_at[j];
    if (k == npos) continue;
    Member& m = members[k];
    m.cell = cell_of[j];
    m.column = plan->column_at[j];
    const auto kind = m.column->kind;
    const auto form = cells.FormOf(m.cell);
    if (form == sql::Cells::Form::kText && (kind == schema::ValueKind::kText || kind == schema::ValueKind::kNone)) {
      m.way = Way::kText;
      m.omit_empty_text = m.column->omit_empty && kind == schema::ValueKind::kText;
    } else if (form == sql::Cells::Form::kText &&
               (kind == schema::ValueKind::kTime || kind == schema::ValueKind::kOptTime)) {
      m.way = Way::kTime;
    } else if (form == sql::Cells::Form::kInteger && kind == schema::ValueKind::kInt) {
      m.way = Way::kInteger;
    }
    if (schema::RowPage::Present(plan->null_value[k])) util::AppendJson(m.null_text, plan->null_value[k]);
  }
  const PageText writer(plan->keys);
  size_t room = 2 + rows * 2;
  for (const auto& key : writer.keys_) room += rows * key.size();
  for (size_t r = 0; r < rows; ++r) {
    for (const auto& m : members) {
      if (m.cell != npos) room += cells.Text(r, m.cell).size() * 9 / 8 + 8;
    }
  }
  out.reserve(out.size() + room);
  std::string time;
  out += '[';
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ',';
    out += '{';
    bool first = true;
    for (size_t k = 0; k < members.size(); ++k) {
      const Member& m = members[k];
      if (m.cell == npos) continue;
      if (cells.Null(r, m.cell)) {
        if (!m.null_text.empty()) {
          writer.AppendKey(out, k, first);
          out += m.null_text;
        }
        continue;
      }
      const std::string_view text = cells.Text(r, m.cell);
      switch (m.way) {
        case Way::kText:
          if (m.omit_empty_text && text.empty()) continue;
          writer.AppendKey(out, k, first);
          util::AppendJsonString(out, text);
          continue;
        case Way::kInteger: {
          int64_t n = 0;
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
          if (ec != std::errc() || p != text.data() + text.size()) break;
          if (m.column->omit_empty && n == 0) continue;
          writer.AppendKey(out, k, first);
          util::AppendJson(out, Json(n));
          continue;
        }
        case Way::kTime:
          time.assign(text);
          if (time.empty() || !entity::StoreTextToRfc3339(time)) break;
          writer.AppendKey(out, k, first);
          util::AppendJsonString(out, time);
          continue;
        case Way::kValue:
          break;
      }
      Json v = cells.Value(r, m.cell);
      if (v.is_null()) {
        if (!m.null_text.empty()) {
          writer.AppendKey(out, k, first);
          out += m.null_text;
        }
        continue;
      }
      auto keep = schema::RowType::FormCell(*m.column, v);
      if (!keep) return Fail(keep.error());
      if (!*keep) continue;
      writer.AppendKey(out, k, first);
      util::AppendJson(out, v);
    }
    out += '}';
  }
  out += ']';
  return Ok();
}

}  // namespace core::tabledata
