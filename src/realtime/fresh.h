// The refresh of data-point values into records: a record keeps, beside its own fields, the values of the data
// points whose definition shows them in the table, in the fields "tags_<data point>". The data handler queues each
// such value, rounded and converted as its definition says, due after the data point's refresh interval; the
// once-a-second run of the websocket service (Websocket::CheckFreshTimeout) writes the due values that changed.
#pragma once

#include <string>

#include "realtime/kinds.h"
#include "realtime/websocket_service.h"

namespace core::realtime {

class TagFresh final : public TagRefresh {
 public:
  explicit TagFresh(TagLookup tags) : tags_(std::move(tags)) {}

  // For each field of the message: the definition is looked up (a failure stops the rest of the message); a data
  // point not shown in the table is skipped; numbers are rounded to `fixed` (three decimals without it), "hex__"
  // texts become their bytes (odd or bad digits: the field is skipped), and without a field schema the value is
  // written as text; due after `freshInterval` seconds (at least one; not a number: the rest of the message stops).
  void QueueTagValues(const Ctx& ctx, UpdateQueue& queue, const std::string& project, const std::string& table,
                      const std::string& record, const Json& fields, int64_t decoded_at) override;

 private:
  TagLookup tags_;
};

}  // namespace core::realtime
