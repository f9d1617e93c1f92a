// Internal to frame_redis: command building and key routing shared by the clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/redis/redis.h"

namespace core::redis {

uint16_t Crc16(std::string_view s);
// The part of the key that is hashed: the text between the first "{" and the next "}" when it is not empty.
std::string_view HashTag(std::string_view key);

namespace cmd {

std::vector<std::string> WithKeys(std::string name, const std::vector<std::string>& keys);
std::vector<std::string> Del(const std::vector<std::string>& keys);
std::vector<std::string> Exists(const std::vector<std::string>& keys);
std::vector<std::string> Set(const std::string& key, const std::string& value, Expiration expiration, bool nx);
std::vector<std::string> Expire(const std::string& key, Expiration expiration);
std::vector<std::string> HDel(const std::string& key, const std::vector<std::string>& fields);
std::vector<std::string> HSet(std::string name, const std::string& key, const FieldValues& values);
std::string Upper(std::string_view s);
// Position of the argument that routes the command in a cluster, nullopt for keyless commands.
std::optional<size_t> KeyIndex(const std::vector<std::string>& args);

}  // namespace cmd

// The typed operations written once over `Do` and `Send`; the single-node and cluster clients supply the transport.
class ClientBase : public Client {
 public:
  Result<int64_t> Del(const Ctx& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const Ctx& ctx, const std::vector<std::string>& keys) override;
  Result<std::string> Get(const Ctx& ctx, const std::string& key) override;
  Status Set(const Ctx& ctx, const std::string& key, const std::string& value, Expiration expiration) override;
  Result<bool> SetNX(const Ctx& ctx, const std::string& key, const std::string& value,
                     Expiration expiration) override;
  Result<bool> Expire(const Ctx& ctx, const std::string& key, Expiration expiration) override;
  Result<int64_t> TTL(const Ctx& ctx, const std::string& key) override;
  Result<int64_t> PTTL(const Ctx& ctx, const std::string& key) override;
  Result<int64_t> HDel(const Ctx& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  Result<std::string> HGet(const Ctx& ctx, const std::string& key, const std::string& field) override;
  Result<std::map<std::string, std::string>> HGetAll(const Ctx& ctx, const std::string& key) override;
  Result<std::vector<std::optional<std::string>>> HMGet(const Ctx& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields) override;
  Result<bool> HMSet(const Ctx& ctx, const std::string& key, const FieldValues& values) override;
  Result<int64_t> HSet(const Ctx& ctx, const std::string& key, const FieldValues& values) override;
  Result<bool> HSetNX(const Ctx& ctx, const std::string& key, const std::string& field,
                      const std::string& value) override;
  Status Unlock(const Ctx& ctx, const std::string& key, const std::string& value) override;
  Result<Reply> RunScript(const Ctx& ctx, const Script& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) override;
  Result<Reply> Do(const Ctx& ctx, std::vector<std::string> args) override;

 protected:
  // Sends one command and returns the server's reply, an error reply included; fails only when the exchange does.
  virtual Result<Reply> Send(const Ctx& ctx, const std::vector<std::string>& args) = 0;
};

// The compare-and-delete script of `Unlock`.
const Script& UnlockScript();

}  // namespace core::redis
