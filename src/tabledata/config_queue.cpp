/*
 * Adapts the frame's import channel to the queue interface of the record writers, passing each
 * document and its send status straight through.
 */
#include "tabledata/config_queue.h"

#include "frame/task/import_table_record_channel.h"

namespace core::tabledata {
namespace {

// Push uses the channel unchecked; ConfigQueueOf builds the adapter for a non-null channel.
class ChannelQueue final : public RecordConfigQueue {
 public:
  explicit ChannelQueue(std::shared_ptr<task::ImportTableRecordChannel> channel) : channel_(std::move(channel)) {}
  Status Push(const Ctx& ctx, Json element) const override { return channel_->Send(ctx, std::move(element)); }

 private:
  std::shared_ptr<task::ImportTableRecordChannel> channel_;
};

}  // namespace

std::shared_ptr<const RecordConfigQueue> ConfigQueueOf(std::shared_ptr<task::ImportTableRecordChannel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<ChannelQueue>(std::move(channel));
}

}  // namespace core::tabledata
