// The JSON text of a flat page of records, written from the page itself: a list of objects, each holding the page's
// keys the record has, in key order, with the bytes util::JsonEncode gives the list of the records' documents. The
// record list's shaping and the raw page both answer through it, so that no page is turned into a document per
// record only to be written.
#pragma once

#include <string>
#include <vector>

#include "schema/row_type.h"

namespace core::tabledata {

class PageText {
 public:
  // The member texts of the page's keys.
  explicit PageText(const std::vector<std::string>& keys);

  // Appends the member of key `k` of a row when the row holds one, after a comma unless `first`, which it clears.
  void AppendMember(std::string& out, const Json* row, size_t k, bool& first) const;
  // Appends record `r` of the page: its object, or the loose value it stands for.
  void AppendRecord(std::string& out, const schema::RowPage& page, size_t r) const;

  // The room a page's text is likely to need, for a reserve before the writing.
  static size_t Estimate(const schema::RowPage& page, size_t added_per_record = 0);
  // Appends the whole page as a JSON list.
  static void Append(std::string& out, const schema::RowPage& page);
  // Appends the page of a read of `type`'s rows straight from the driver's answer (bound to the type's model): the
  // same text as Append of the page TakePage makes of the grid the read would have filled, without a value per
  // cell for the texts, integers and times that already have their form.
  static Status AppendCells(std::string& out, const schema::RowTypePtr& type, const sql::Cells& cells, bool zero_times);

 private:
  struct CellsPlan;
  static const CellsPlan& PlanCells(const schema::RowTypePtr& type, const sql::Cells& cells, bool zero_times);

  // The key of member `k` with the comma before it unless `first`, which it clears.
  void AppendKey(std::string& out, size_t k, bool& first) const {
    out.append(keys_[k].data() + (first ? 1 : 0), keys_[k].size() - (first ? 1 : 0));
    first = false;
  }

  std::vector<std::string> keys_;  // each member's text up to its value, after a comma: `,"key":`
};

}  // namespace core::tabledata
