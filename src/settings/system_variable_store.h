// The system variables of a project (table "system_variable"): reads and the uniqueness checks that every creation
// and change of a variable passes first. The store writes nothing itself; the system variable service writes
// through its SQL client after these checks and drops the cached variables through its Redis client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/system_variable.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}
namespace core::redis {
class Client;
}

namespace core::settings {

inline constexpr std::string_view kVariableUIDCharacterText = "编号必须为汉字、字母、数字、特殊字符!@$-_冒号";

inline constexpr std::string_view kSystemVariableTable = "system_variable";

class SystemVariableStore {
 public:
  SystemVariableStore(std::shared_ptr<sql::Client> db, std::shared_ptr<redis::Client> redis);

  // Whether the id may be given to a new variable: 120010004 for a blank id, 120010005 when a row has it.
  Status CheckID(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Whether the name is free for the variable `id`: 120010002 for a blank name, 120010003 when another row has
  // exactly this name.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;
  // Whether the number may be used: 120010004 blank, 120140008 for a character outside the allowed set, 120010005
  // when a row holds it; then `holder` (when given) receives the id of that row, otherwise it is cleared.
  Status CheckUID(const Ctx& ctx, std::string_view project, const std::string& uid,
                  std::string* holder = nullptr) const;
  // The same for the variable `id`: its own row does not count.
  Status CheckUIDWithID(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& uid,
                        std::string* holder = nullptr) const;

  struct Page {
    int64_t count = 0;  // the SQL store's: the total only when the option asks for it
    std::vector<entity::SystemVariable> rows;
  };
  // The rows the option selects, always with id, name, uid and type; further columns only when the option's
  // projection names them. A project without the table reads empty.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row with that id; a row with an empty id when there is none.
  Result<entity::SystemVariable> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // The clients the service writes through; an error when the store was built without them.
  Result<sql::Client*> Db() const;
  Result<redis::Client*> Redis() const;

 private:
  Result<int64_t> CountWhere(const Ctx& ctx, std::string_view project, Json filter) const;
  Status CheckUIDFilter(const Ctx& ctx, std::string_view project, const std::string& uid, Json filter,
                        std::string* holder) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<redis::Client> redis_;
};

}  // namespace core::settings
