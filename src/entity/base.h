// Value types and helpers shared by every row type and API form: times, byte lists, object ids, the text of a
// scalar, JSON text with the platform's encoding, and the fixed texts of converter errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"
#include "util/time_util.h"

namespace core::entity {

// Related rows and nested API forms are held through shared pointers: the resources refer to each other in cycles
// (a user holds roles, a role holds users), and a converted form may share what it came from.
template <class T>
using Ptr = std::shared_ptr<T>;

// Times of rows: an instant with the zone its fields are read in. The default value is the zero time
// (0001-01-01 00:00:00 UTC), which non-optional time columns hold when nothing was set.
using Time = util::Time;

// RFC 3339 with whole seconds in the process's local zone ("2024-05-01T08:30:00+08:00", "...Z" at offset 0); the
// zero time is always "0001-01-01T00:00:00Z".
std::string FormatRfc3339(const Time& t);
// The SQL store's text of a time: local clock time "YYYY-MM-DD hh:mm:ss".
std::string FormatLocal(const Time& t);
// Reads the store's local clock text (a "T" instead of the blank, fractions and a trailing zone are tolerated and
// ignored). "0001-01-01 00:00:00" is the zero time.
Result<Time> ParseLocal(std::string_view text);
// Rewrites in place a text of the store's layout whose clock reading has one offset in the local zone into
// FormatRfc3339(*ParseLocal(text)), without the instant's calendar fields (a page of times keeps the texts it read);
// false, the text left as it was, for every other text (take the two steps).
bool StoreTextToRfc3339(std::string& text);
// Reads a time text of a client: the layout is chosen by the text's length, the clock time is read in the local
// zone, a "Z" or an offset in the text is not applied.
Result<Time> ParseClientTime(std::string_view text);
// Reads a time text of a client as ParseClientTime does, except that a "Z" or an offset in the text is applied: the
// instant the text names, in the local zone. A text without either is local clock time.
Result<Time> ParseClientInstant(std::string_view text);
// Reads RFC 3339 text (its offset applied, the time then read in the local zone); for the row's own JSON form.
Result<Time> ParseRfc3339(std::string_view text);

// A byte list whose JSON form is a list of numbers; null when absent.
struct CustomBytes {
  std::optional<std::vector<uint8_t>> bytes;
  Json MarshalJSON() const;
  friend bool operator==(const CustomBytes&, const CustomBytes&) = default;
};

// A fresh object id: 24 lower-case hexadecimal characters of 4 bytes of seconds, 5 random bytes fixed for the
// process and a 3-byte counter that starts at a random value. Safe to call from any thread.
std::string NewObjectId();

// The text of a scalar: texts unchanged, booleans "true"/"false", integers in decimal, floats in the shortest plain
// decimal form (never an exponent), the empty text for null, objects and lists.
std::string ToString(const Json& v);

// JSON text in the platform's encoding. Fails for values that have no JSON form (numbers that are not finite).
Result<std::string> EncodeJson(const Json& v);
// Parses JSON text; every number becomes a 64-bit float, as the platform's decoder reads them.
Result<Json> DecodeJson(std::string_view text);
// Parses JSON text keeping integer literals as integers (for typed records, whose integer members refuse
// fractions).
Result<Json> ParseJsonText(std::string_view text);
// Turns every number of a document into a 64-bit float.
void NormalizeNumbers(Json& v);

// The converter error patterns. `pattern` holds one "{}" for the cause text.
Error FieldError(std::string_view pattern, const Error& cause);
Error FieldError(std::string_view pattern, std::string_view cause);
Error IndexError(std::string_view pattern, size_t index, const Error& cause);

}  // namespace core::entity
