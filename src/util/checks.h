// Stateless checks shared by the services: characters of names and ids, id shapes, password strength, equality by
// JSON form, deployed services, live values against condition documents, and the server-callback signature.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::util {

// Character checks: true when the text holds at least one character outside the allowed set (ASCII digits and
// letters, Han characters and the signs named). Bytes that are not valid UTF-8 are outside every set; an empty text
// answers false.
bool HasSpecialCharacter(std::string_view text);              // signs ! @ # $ % ^ & * ( ) - = _ +  (plan names)
bool HasSpecialCharacterUid(std::string_view text);           // signs ! @ $ ( ) : - _              (table and record ids)
bool HasSpecialCharacterUidSystemVar(std::string_view text);  // signs ! @ $ : - _                  (system-variable ids)
bool HasSpecialCharacterTagID(std::string_view text);         // signs $ : - _                      (data-point ids)

// The whole text is ASCII digits, then at most one point, then ASCII digits ("12", "12.", "1.5").
bool HasOnlyNumTagID(std::string_view text);
// The text begins with "_" or "$".
bool HasIllegealSchema(std::string_view text);

// The number of character classes the password uses (digit, lower-case, upper-case, one of \ . ~ ! @ # $ % ^ & * ( ) + _).
// Fewer than 4 bytes: "密码长度小于4".
Result<int> CheckPasswordStrength(std::string_view password);

// Whether both values have the same canonical JSON text (members sorted by key, numbers by value, so 1 and 1.0 are
// equal). A value without a JSON form (a float that is not finite) fails with the encoder's error.
Result<bool> IsEqualObject(const Json& a, const Json& b);

// A project id that can name a database, schema or file: not empty after trimming, no control or quote
// characters, at most 64 bytes (63 on PostgreSQL, whose longer names are cut). Refused with 400 / 100030001. Pure,
// so that the HTTP edge refuses such an id before any handler runs as the store would refuse it later.
Status CheckProjectId(std::string_view project, std::string_view dialect);

// One plain path segment: not empty, not "." or "..", and free of "/", "\", NUL and other control characters. Every
// id that becomes a folder name (a project id, a user id, a category) follows it: such an id names one folder and
// never climbs out of or reaches into another.
bool IsPlainSegment(std::string_view s);

// Whether the dependency document's "server" list holds a document whose "name" is exactly the service name.
bool CheckExistService(const Json& dependencies, std::string_view service);

// Whether the value meets every relation of the condition document ("$eq", "$neq", "$gt", "$gte", "$lt", "$lte" to a
// threshold number; other words set no condition). A threshold that is null or no number fails with the reader's
// error ("该字段值为空", "该字段不是数字").
Result<bool> AnalyzeRealValueByLogicRelation(const Json& conditions, double value);

// The callback token shared with the official account's server configuration is a deployment setting: the wiring
// reads it once from CORE_CALLBACK_TOKEN and hands it to the component that checks callbacks. It is never logged.
inline constexpr char kCallbackTokenEnv[] = "CORE_CALLBACK_TOKEN";
std::string CallbackTokenFromEnvironment();
// The signature of a server callback: SHA-1 (40 lower-case hex digits) of token, timestamp and nonce sorted by bytes
// and joined. Fails when the token is empty, so that callbacks are refused.
Result<std::string> MakeSignature(std::string_view token, std::string_view timestamp, std::string_view nonce);
// Whether a callback's signature is the expected one (compared in constant time); false when the token is empty.
bool CheckSignature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                    std::string_view signature);

}  // namespace core::util
