#include "tabledata/page_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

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

namespace {

// How a member of a page of cells is written. A text, an integer and a time text of the store's layout are written
// from the driver's text; anything else goes through the value the grid would hold.
enum class Way : std::uint8_t { kValue, kText, kInteger, kTime };

struct CellMember {
  size_t cell = std::string_view::npos;  // the column of the cells, npos: the page's key is read from no column
  const schema::RowColumn* column = nullptr;
  Way way = Way::kValue;
  bool omit_empty_text = false;
  std::string null_text;  // the member's value when the cell is NULL; empty: the member is left out
  std::string open_key;   // the member's key as the first of its record: `{"key":`
};

}  // namespace

// The plan of a page of cells: made from the row type and the answer's columns, and kept by the thread for the
// next read of the same columns of the same type (a service reads one table's pages over and over).
struct PageText::CellsPlan {
  schema::RowTypePtr type;
  bool zero_times = false;
  std::vector<std::string> columns;
  std::vector<sql::Cells::Form> forms;
  std::vector<bool> kept;
  std::optional<PageText> writer;  // none: the type's rows go through a document each
  std::vector<CellMember> members;
  // The size of the last page's text per record, for the room of the next (a guess: the text grows past it).
  mutable size_t record_bytes = 0;

  bool Fits(const schema::RowTypePtr& t, const sql::Cells& cells, bool zeros) const {
    if (t != type || zeros != zero_times || cells.Columns() != columns) return false;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (cells.FormOf(c) != forms[c] || cells.Kept(c) != kept[c]) return false;
    }
    return true;
  }
};

const PageText::CellsPlan& PageText::PlanCells(const schema::RowTypePtr& type, const sql::Cells& cells,
                                               bool zero_times) {
  constexpr size_t kNotOnPage = std::string_view::npos;
  thread_local CellsPlan kept_plan;
  if (kept_plan.Fits(type, cells, zero_times)) return kept_plan;
  CellsPlan plan;
  plan.type = type;
  plan.zero_times = zero_times;
  plan.columns = cells.Columns();
  for (size_t c = 0; c < plan.columns.size(); ++c) {
    plan.forms.push_back(cells.FormOf(c));
    plan.kept.push_back(cells.Kept(c));
  }
  // The columns a grid read keeps, as it names them.
  std::vector<std::string> names;
  std::vector<size_t> cell_of;
  for (size_t c = 0; c < plan.columns.size(); ++c) {
    if (!cells.Kept(c)) continue;
    names.push_back(plan.columns[c]);
    cell_of.push_back(c);
  }
  auto page = type->PlanPage(names, zero_times);
  if (page) {
    plan.writer.emplace(page->keys);
    plan.members.resize(page->keys.size());
    for (size_t j = 0; j < names.size(); ++j) {
      const size_t k = page->slot_at[j];
      if (k == kNotOnPage) continue;
      CellMember& m = plan.members[k];
      m.cell = cell_of[j];
      m.column = page->column_at[j];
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
      if (schema::RowPage::Present(page->null_value[k])) util::AppendJson(m.null_text, page->null_value[k]);
      m.open_key = "{" + plan.writer->keys_[k].substr(1);
    }
  }
  kept_plan = std::move(plan);
  return kept_plan;
}

Status PageText::AppendCells(std::string& out, const schema::RowTypePtr& type, const sql::Cells& cells,
                             bool zero_times) {
  constexpr size_t kNoCell = std::string_view::npos;
  const CellsPlan& plan = PlanCells(type, cells, zero_times);
  const size_t rows = cells.Rows();
  if (!plan.writer) {
    // A type whose rows go through a document each: through the grid.
    sql::RowGrid grid;
    grid.values.reserve(rows);
    for (size_t c = 0; c < plan.columns.size(); ++c) {
      if (plan.kept[c]) grid.columns.push_back(plan.columns[c]);
    }
    for (size_t r = 0; r < rows; ++r) {
      auto& row = grid.values.emplace_back();
      row.reserve(grid.columns.size());
      for (size_t c = 0; c < plan.columns.size(); ++c) {
        if (plan.kept[c]) row.push_back(cells.Value(r, c));
      }
    }
    auto page = type->TakePage(std::move(grid), zero_times);
    if (!page) return Fail(page.error());
    Append(out, *page);
    return Ok();
  }
  const PageText& writer = *plan.writer;
  const std::vector<CellMember>& members = plan.members;
  if (plan.record_bytes == 0) {
    for (const auto& key : writer.keys_) plan.record_bytes += key.size() + 24;
  }
  // At most a mebibyte ahead: a page of a few long records is no guide to a page of many short ones.
  const size_t start = out.size();
  out.reserve(start + std::min<size_t>(2 + rows * (plan.record_bytes + plan.record_bytes / 8), size_t{1} << 20));
  // A member's key: the record's opening brace before the first, a comma before the others.
  auto key = [&](const CellMember& m, size_t k, bool& first) {
    if (first) {
      out.append(m.open_key);
      first = false;
    } else {
      out.append(writer.keys_[k]);
    }
  };
  std::string time;
  out += '[';
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ',';
    bool first = true;
    for (size_t k = 0; k < members.size(); ++k) {
      const CellMember& m = members[k];
      if (m.cell == kNoCell) continue;
      if (cells.Null(r, m.cell)) {
        if (!m.null_text.empty()) {
          key(m, k, first);
          out.append(m.null_text);
        }
        continue;
      }
      const std::string_view text = cells.Text(r, m.cell);
      switch (m.way) {
        case Way::kText:
          if (m.omit_empty_text && text.empty()) continue;
          key(m, k, first);
          util::AppendJsonString(out, text);
          continue;
        case Way::kInteger: {
          int64_t n = 0;
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
          if (ec != std::errc() || p != text.data() + text.size()) break;
          if (m.column->omit_empty && n == 0) continue;
          key(m, k, first);
          char digits[24];
          auto written = std::to_chars(digits, digits + sizeof digits, n);
          out.append(digits, written.ptr);
          continue;
        }
        case Way::kTime:
          time.assign(text);
          if (time.empty() || !entity::StoreTextToRfc3339(time)) break;
          key(m, k, first);
          util::AppendJsonString(out, time);
          continue;
        case Way::kValue:
          break;
      }
      Json v = cells.Value(r, m.cell);
      if (v.is_null()) {
        if (!m.null_text.empty()) {
          key(m, k, first);
          out.append(m.null_text);
        }
        continue;
      }
      auto keep = schema::RowType::FormCell(*m.column, v);
      if (!keep) return Fail(keep.error());
      if (!*keep) continue;
      key(m, k, first);
      util::AppendJson(out, v);
    }
    out.append(first ? "{}" : "}", first ? 2 : 1);
  }
  out += ']';
  if (rows > 0) plan.record_bytes = (out.size() - start) / rows + 1;
  return Ok();
}

}  // namespace core::tabledata
