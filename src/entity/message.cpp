/*
 * Stores in-app messages and converts them between row, API form and JSON, with the content and
 * the flow record held as JSON text. The read and delete flags belong to a recipient, not to the
 * message, so the message row merely carries them as attached values while their columns live in
 * message_user. Code that loads a message for one user has to fill them in from there.
 */
#include "entity/message.h"

#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<Message> MessageColumns() {
  using R = Message;
  RowTable<R> t("message");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "站内信标识")
      .Col(&R::message_type, "messageType", Text(), "站内信类型")
      .Col(&R::opt_type, "optType", Text(), "操作类型")
      .Col(&R::data, "data", Text(), "站内信内容")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "资产创建时间")
      .Col(&R::record, "record", Text(), "流程内容")
      .Attached(&R::is_read, "isRead")
      .Attached(&R::is_delete, "isDelete")
      .Attached(&R::user_ids, "userIds")
      .Attached(&R::user, "user");
  return t;
}

JsonTable<MessageSchema> MessageFormJson() {
  using S = MessageSchema;
  JsonTable<S> t("MessageSchema");
  t("id", &S::id)("messageType", &S::message_type)("optType", &S::opt_type)("data", &S::data, kObj)(
      "createTime", &S::create_time)("record", &S::record, kObj)("isRead", &S::is_read)("isDelete", &S::is_delete)(
      "userIds", &S::user_ids)("user", &S::user);
  return t;
}

const Converter<MessageSchema, Message>& MessageConv() {
  using S = MessageSchema;
  using R = Message;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("messageSchema", "message");
    // The flags are optional on both sides, which keeps "not known" apart from false. RelList
    // handles the recipients' objects and their ids in one step, so the two lists should be
    // changed together.
    c.Copied(&S::id, &R::id)
        .Optional(&S::message_type, &R::message_type)
        .Optional(&S::opt_type, &R::opt_type)
        .JsonText(&S::data, &R::data, "data", kObj)
        .JsonText(&S::record, &R::record, "record", kObj)
        .Value(&S::is_read, &R::is_read)
        .Value(&S::is_delete, &R::is_delete)
        .TimeText(&S::create_time, &R::create_time, "{}")
        .RelList(&S::user, &S::user_ids, &R::user, &R::user_ids, "user");
    return c;
  }();
  return c;
}

// Message and user share one unique index, so a recipient has at most one state row per message.
// Neither flag is marked NotNull: a row may hold no value, which is distinct from false.
RowTable<MessageStatus> StatusColumns() {
  using R = MessageStatus;
  RowTable<R> t("message_user");
  t.Col(&R::id, "id", Serial(), "", "PID")
      .Col(&R::message_id, "messageId", Text().NotNull().UniqueIx("ix_message_user"), "站内信唯一标识")
      .Col(&R::user_id, "userId", Text().NotNull().UniqueIx("ix_message_user"), "用户唯一标识")
      .Col(&R::is_read, "isRead", Boolean(), "已读状态")
      .Col(&R::is_delete, "isDelete", Boolean(), "删除状态");
  return t;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(Message, "message", MessageColumns)
CORE_ENTITY_FORM_IMPL(MessageSchema, Message, MessageConv, MessageFormJson)
CORE_ENTITY_ROW_IMPL(MessageStatus, "message_user", StatusColumns)

}  // namespace core::entity
