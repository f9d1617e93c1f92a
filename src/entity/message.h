// In-app messages and each recipient's read and delete state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;

// Row of table "message".
struct Message {
  std::string id;
  std::optional<std::string> message_type;
  std::optional<std::string> opt_type;
  std::optional<std::string> data;
  std::optional<Time> create_time;
  std::optional<std::string> record;
  // attached: one recipient's state (kept in message_user) and the recipients
  std::optional<bool> is_read;
  std::optional<bool> is_delete;
  std::vector<std::string> user_ids;
  std::vector<Ptr<User>> user;
  CORE_ENTITY_ROW(Message)
};

struct MessageSchema {
  std::string id;
  std::string message_type;
  std::string opt_type;
  Json data;
  std::string create_time;  // taken from the form when given
  Json record;
  std::optional<bool> is_read;
  std::optional<bool> is_delete;
  std::vector<std::string> user_ids;
  std::vector<Ptr<UserSchema>> user;
  CORE_ENTITY_FORM(MessageSchema, Message)
};

// Table "message_user": one row per message and recipient.
struct MessageStatus {
  uint64_t id = 0;
  std::string message_id;
  std::string user_id;
  std::optional<bool> is_read;
  std::optional<bool> is_delete;
  CORE_ENTITY_ROW(MessageStatus)
};

}  // namespace core::entity
