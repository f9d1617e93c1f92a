/*
 * Holds the shared checks on names, the tagging of errors with a field and the making of random
 * ids. They keep no state of their own; the name check asks the database client it is given.
 */
#include "access/checks.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "sql/client.h"

namespace core::access {

// Empty text counts as blank too, as the search finds nothing in it.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

Status CheckUniqueName(const Ctx& ctx, sql::Client& db, std::string_view project, std::string_view table,
                       const sql::TableModel& model, const std::string& id, const std::string& name) {
  if (IsBlank(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  sql::QueryOption q;
  // Leaving out the record's own id lets it keep its name when it is saved again.
  q.filter = Json{{"id", Json{{"$ne", id}}}, {"name", name}};
  auto n = db.Count(ctx, project, table, q, &model);
  if (!n) return Fail(n.error());
  if (*n > 0) {
    return Fail(New400ErrResponse(kCodeNameTaken, Json{{"name", name}}, fmt::format("名称[{}]已被占用", name)));
  }
  return Ok();
}

Error WithField(Error e, std::string field) {
  if (e.IsResponse()) e.field = std::move(field);
  return e;
}

Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Errorf(fmt::format("failed to read random bytes: {}", ERR_error_string(ERR_get_error(), nullptr))));
  }
  // RFC 4122 version 4: the version nibble 4 and the variant bits 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Keeps the low six bits and sets the top two to 10: 0xff becomes 0xbf, so the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace core::access
