// The stored form of user passwords. An ordinary user's password column and every entry of its password history hold
// an argon2id hash ("$argon2id$..."). Rows written before the hash existed hold the password itself or the lower-case
// hex SHA-1 of it; those still match, and the caller that sees `needs_rehash` writes the hash in their place, so the
// legacy values disappear as their users sign in or are checked. Every comparison of secrets here is constant-time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "frame/base/error.h"

namespace core::user {

// The prefix of the stored form: a value carrying it is a hash, anything else a legacy value.
inline constexpr std::string_view kPasswordHashPrefix = "$argon2id$";

// Every hash and check of a password runs on one pool of its own (each takes the hash's memory, 64 MiB, and a processor
// for tens of milliseconds), never on the threads that serve requests. A caller waits for its turn on the thread it
// came on, so admission is kept small: the checks running and at most `queue` more may be in the pool at once, and a
// caller past them is refused at once with 503 / 503 "服务器繁忙" (the reply says when to try again). A storm of logins
// then holds at most that many request threads, never the ones other routes need. Each worker keeps the hash's memory
// from its start, so a check does not depend on the allocator while another consumer holds the process at its
// address-space limit; the hash's own failure (no memory for it: a stored hash that asks for more than that, or a
// worker that could not get its memory yet) is 500 / 500, logged, never taken for a wrong password, and the next check
// tries again.
struct PasswordPoolOptions {
  int workers = 0;  // hashes run at once; 0: PasswordPoolWorkers()
  int queue = 0;    // checks that may wait for a worker; 0: one per worker
};
// The default number of workers: one per processor the process may run on, at most eight (8 × 64 MiB).
int PasswordPoolWorkers();
// Sets the pool's size; the start calls it once from the configuration, before any request (later calls resize it).
void ConfigurePasswordPool(const PasswordPoolOptions& options);

// A place among the password roads in flight, held for the road's whole life. The login road takes one before any of
// its reads: its other steps (the user's row, the settings, the failed-login entry) hold the request thread too, and a
// storm of logins against one database would otherwise hold every thread on them, not on the hash. There are as many
// places as the pool admits checks; past them the road is refused at once (503) before it reads anything.
class PasswordRoadSlot {
 public:
  PasswordRoadSlot() = default;
  PasswordRoadSlot(PasswordRoadSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  PasswordRoadSlot& operator=(PasswordRoadSlot&&) = delete;
  PasswordRoadSlot(const PasswordRoadSlot&) = delete;
  PasswordRoadSlot& operator=(const PasswordRoadSlot&) = delete;
  ~PasswordRoadSlot();

 private:
  friend Result<PasswordRoadSlot> EnterPasswordRoad();
  bool held_ = false;
};
// The slot, or the pool's busy refusal (503 / 503, kind kUnavailable).
Result<PasswordRoadSlot> EnterPasswordRoad();

// The argon2id hash of the password (salted, interactive limits), made on the pool.
Result<std::string> HashPassword(std::string_view clear);

struct PasswordMatch {
  bool matched = false;
  // A legacy value (or a hash made with weaker limits) matched: store HashPassword(clear) in its place.
  bool needs_rehash = false;
};

// Whether the received password matches the stored value: a hash when it verifies (on the pool), a legacy value when
// it equals the password or its SHA-1 hex. An empty stored value matches nothing. An error is the pool's refusal or
// the hash's own failure, never a mismatch.
Result<PasswordMatch> MatchPassword(std::string_view stored, std::string_view clear);

// Whether the value is in the stored form (carries the hash prefix).
bool IsPasswordHash(std::string_view stored);

// Constant-time equality of two secrets (an application's secret is matched this way: it is stored as sent).
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace core::user
