// The rules the small access stores share: a name unique within its table, a fresh UUID for issued credentials,
// and the error field that tells the front end which input a refusal concerns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/model.h"

namespace core::sql {
class Client;
}

namespace core::access {

// 120010002 when the trimmed name is empty; 120010003 "名称[%s]已被占用" when a row other than `id` has the name
// (compared untrimmed). A count failure is returned unchanged.
Status CheckUniqueName(const Ctx& ctx, sql::Client& db, std::string_view project, std::string_view table,
                       const sql::TableModel& model, const std::string& id, const std::string& name);

// The error naming `field` when it is a response error; a plain error stays as it is.
Error WithField(Error e, std::string field);

// An RFC 4122 version-4 id from the operating system's secure random source, as 8-4-4-4-12 lower-case hexadecimal
// digits (36 characters). Fails only when the random source does.
Result<std::string> NewUUID();

// Whether the text is empty once leading and trailing white space is removed.
bool IsBlank(std::string_view s);

}  // namespace core::access
