// The project's settings document: replaced whole, patched (a key sent as null clears its column) and read. A full
// read completes the warning kinds with the built-in ones (or the configured `Warningkind` list) and carries the
// platform's current dependency list; the safe read carries only what the login page and the front end's frame
// show before anyone has logged in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "entity/setting.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "settings/setting_store.h"
#include "sql/query_option.h"

namespace core::cache {
class Caches;
}
namespace core::user {
class CallerView;
}

namespace core::settings {

// The warning kinds every project has unless the configuration names others, in this order.
const Json& BuiltinWarningKinds();
// The keys of the safe read.
const std::vector<std::string>& SafeSettingKeys();

// Whether a key of the settings document holds a secret: the keys the configuration printer masks, passwords and
// every "...secret" key (mail password, SMS and DingTalk app secrets, WeChat secrets, access-key secrets).
bool SecretSettingKey(std::string_view key);
// Replaces every non-empty secret text of the document by the mask.
void MaskSecrets(Json& doc);
// The keys that guard the logins: the failure limits and the freeze, the concurrent-login limits, the token life, the
// idle time-outs, the captcha switches and the login page that carries one, the password length and the user rules
// (password changes and repeats, sleeping accounts, approval of new users).
const std::vector<std::string>& LoginProtectionKeys();
// Whether the value holds a secret key (SecretSettingKey) anywhere.
bool HoldsSecret(const Json& value);
// Whether a key of a settings block names where its credentials log in: a host, server, address, domain, region,
// URL or endpoint ("host", "smtpHost", "apiUrl", "regionId" ...), compared without regard to case.
bool EndpointSettingKey(std::string_view key);
// Puts the stored secret back where `incoming` holds the mask at the same place, unless the block's endpoint
// (EndpointSettingKey) changes beside it: the mask then stands for a secret meant for another place, and the secret
// is dropped (empty) so that the old password never logs in somewhere new. Any other change of the block (sender,
// user name, port, key id) keeps it.
void KeepMaskedSecrets(Json& incoming, const Json& stored);

class SettingService {
 public:
  // `warningkind`: the configuration value `Warningkind`, the JSON text of a list of warning kinds that takes the
  // place of the built-in list when it is not empty.
  // `root_user`: `Root.UserName`, who (beside the administrators) reads the secrets in the clear.
  // `callers`: the caller view the administrator question is asked of (null: one over the store and `caches`).
  SettingService(std::shared_ptr<const SettingStore> store, std::shared_ptr<cache::Caches> caches,
                 std::string warningkind, std::string root_user = {},
                 std::shared_ptr<const user::CallerView> callers = nullptr);

  // Stores the document as the project's settings. A project that has a row keeps its id (whatever `doc.id`
  // says): the row is replaced under it in one transaction. `doc.id` holds the stored id afterwards. A secret sent
  // back as the mask keeps its stored value (here and in Update).
  Status Create(const Ctx& ctx, std::string_view project, entity::SettingSchemaNoStruct& doc) const;
  // Applies a partial document (an object): set keys are written, keys sent as null clear their columns. A project
  // without settings gets the document as its settings.
  Status Update(const Ctx& ctx, std::string_view project, const Json& changes) const;

  // The writes of a caller (`user_id`, the token's user): `body` is what he sent. The blocks that hold secrets (mail,
  // messaging, SMS and any other block with a password or key: they decide where the platform logs in with its
  // credentials) and the login protections (LoginProtectionKeys) are the root user's and the administrators'. Anyone
  // else who sends one of them with a value other than the stored one is refused (401 / 401, nothing written); his
  // replacement keeps those blocks as they are stored, whatever it leaves out.
  Status CreateFor(const Ctx& ctx, std::string_view project, const std::string& user_id, const Json& body,
                   entity::SettingSchemaNoStruct& doc) const;
  Status UpdateFor(const Ctx& ctx, std::string_view project, const std::string& user_id, const Json& changes) const;

  struct Read {
    int64_t count = 0;
    Json document = Json::object();  // {} when the project has no settings
  };
  // The full document with the warning kinds completed (and stored when something was added) and `dependencies`
  // the current list. The secrets (SecretSettingKey) are masked unless `user_id` is the root user or an
  // administrator of the project; for anyone else an option that names a credential block (a filter, order or
  // projection on "email", "sms" ...) is refused with 400 / 100030001.
  Result<Read> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                     const sql::QueryOption& option) const;
  // The safe part of the document; stores nothing. Only the option's projection and count flag are used.
  Result<Read> QuerySafe(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;

 private:
  // The first stored row as the document read with the option (every column when it projects none); nullopt when
  // the project has no row.
  struct Stored {
    int64_t count = 0;
    entity::SettingSchemaNoStruct doc;
  };
  Result<std::optional<Stored>> ReadFirst(const Ctx& ctx, std::string_view project,
                                          const sql::QueryOption& option) const;
  Status DropCache(const Ctx& ctx, std::string_view project) const;
  // The default warning kinds: the configured list or the built-in one.
  Result<Json> DefaultKinds() const;
  Json Dependencies() const;
  // Whether the caller reads the secrets in the clear and writes the protected blocks: the root user and the
  // project's administrators.
  Result<bool> SeesSecrets(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // The stored document in its API form; null when the project has none.
  Result<Json> StoredDocument(const Ctx& ctx, std::string_view project) const;

  std::shared_ptr<const SettingStore> store_;
  std::shared_ptr<cache::Caches> caches_;
  std::string warningkind_;
  std::string root_user_;
  std::shared_ptr<const user::CallerView> callers_;
};

}  // namespace core::settings
