// The process configuration record. Field names mirror the configuration keys exactly (they are matched without
// regard to case), which is why this record does not follow the member naming of the rest of the code.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/base/error.h"

namespace core::config {

using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// Each section lists its keys once, in order; decoding, printing and masking walk that list.
#define CORE_VISIT(...) \
  template <class V>    \
  void Visit(V& v) {    \
    __VA_ARGS__         \
  }
#define CORE_F(name) v(#name, name);
#define CORE_FK(key, name) v(key, name);

struct EtcdConf {
  Strings Endpoints;
  int64_t DialTimeout = 0;
  std::string Username;
  std::string Password;
  CORE_VISIT(CORE_F(Endpoints) CORE_F(DialTimeout) CORE_F(Username) CORE_F(Password))
};

struct CaptchaConf {
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  CORE_VISIT(CORE_F(Store) CORE_F(Length) CORE_F(Width) CORE_F(Height) CORE_F(RedisDB) CORE_F(RedisPrefix))
};

struct SyslogConf {
  std::string ServiceName;
  std::string ProjectId;
  CORE_VISIT(CORE_F(ServiceName) CORE_F(ProjectId))
};

struct LogConf {
  uint32_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  SyslogConf Syslog;
  CORE_VISIT(CORE_F(Level) CORE_F(Format) CORE_F(Output) CORE_F(OutputFile) CORE_F(MaxAge) CORE_F(RotationTime)
                 CORE_F(RotationSize) CORE_F(RotationCount) CORE_F(Syslog))
};

struct MySQLConf {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(User) CORE_F(Password) CORE_F(DBName) CORE_F(Parameters))
};

struct PostgresConf {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(User) CORE_F(Password) CORE_F(DBName) CORE_F(SSLMode))
};

struct Sqlite3Conf {
  std::string Path;
  CORE_VISIT(CORE_F(Path))
};

struct GormConf {
  bool Debug = false;
  uint32_t LogLevel = 0;
  std::string DBType;
  int64_t MaxLifetime = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  int64_t QueryMaxLength = 0;
  MySQLConf MySQL;
  PostgresConf Postgres;
  Sqlite3Conf Sqlite3;
  CORE_VISIT(CORE_F(Debug) CORE_F(LogLevel) CORE_F(DBType) CORE_F(MaxLifetime) CORE_F(MaxOpenConns)
                 CORE_F(MaxIdleConns) CORE_F(TablePrefix) CORE_F(EnableAutoMigrate) CORE_F(QueryMaxLength)
                     CORE_F(MySQL) CORE_F(Postgres) CORE_F(Sqlite3))
};

struct JWTAuthConf {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  CORE_VISIT(CORE_F(Enable) CORE_F(SigningMethod) CORE_F(SigningKey) CORE_F(Expired) CORE_F(Store) CORE_F(FilePath)
                 CORE_F(RedisDB) CORE_F(RedisPrefix))
};

struct RedisConf {
  std::string Type;
  Strings Addrs;
  std::string Password;
  int64_t PoolSize = 0;
  CORE_VISIT(CORE_F(Type) CORE_F(Addrs) CORE_F(Password) CORE_F(PoolSize))
};

struct HTTPConf {
  std::string Host;
  int64_t Port = 0;
  uint64_t Timeout = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  // Addresses or networks ("10.0.0.0/8", "::1") of the proxies in front of the server: only from these are
  // X-Forwarded-For and X-Real-IP believed. Empty unless configured.
  Strings TrustedProxies;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(Timeout) CORE_F(CertFile) CORE_F(KeyFile) CORE_F(ShutdownTimeout)
                 CORE_F(MaxContentLength) CORE_F(MaxLoggerLength) CORE_F(TrustedProxies))
};

struct GRPCConf {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;
  int64_t Limit = 0;
  // Connections open at once; the one past it is closed as soon as it is accepted. 0 means 1000; always kept under
  // half of what the descriptor limit leaves beside HTTP's three quarters and the descriptors open at start.
  int64_t MaxConnections = 0;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(Timeout) CORE_F(Limit) CORE_F(MaxConnections))
};

struct ServerConf {
  StringMap Metadata;
  HTTPConf HTTP;
  GRPCConf GRPC;
  // Nesting allowed in JSON documents from outside (bodies, parameters, uploaded files); 0 means 64.
  int64_t MaxJSONDepth = 0;
  // Size limit of a configuration import file and of an export, in bytes; 0 means 64 MiB.
  int64_t MaxConfigDbSize = 0;
  // Bytes a JSON body read into memory may hold (routes with larger documents have their own); 0 means 8 MiB.
  int64_t MaxJSONBody = 0;
  // Bytes one upload may unpack in total (archives of the media and SVG libraries); 0 means 4 GiB.
  int64_t MaxUnpackSize = 0;
  // Bytes of the largest file a chunked upload of the media library may make; 0: the free space of its disk.
  int64_t MaxChunkedFileSize = 0;
  // Hosts (names, addresses or networks such as "10.0.0.0/8") online dashboard and component imports may fetch
  // from although they resolve to a loopback, link-local or private address; every other host is fetched only when
  // all its addresses are public.
  Strings ImportAllowHosts;
  // Bytes of one streamed upload (media, archives, forms) on a route without a limit of its own; 0 means 32 MiB.
  int64_t MaxUploadSize = 0;
  // Password hashes (logins, checks, changes) computed at once, each holding 64 MiB while it runs; 0: one per
  // processor the process may run on, at most 8. And how many may wait for one before a login is answered 503; 0: one
  // per hash (a waiting check holds its request thread).
  int64_t PasswordChecks = 0;
  int64_t PasswordCheckQueue = 0;
  // Connections open at once (websockets included); the one past it answers 503. 0 means 10000; always kept under
  // three quarters of the descriptor limit.
  int64_t MaxConnections = 0;
  // Bytes waiting to be sent to all websockets together, and to those of one user; past either the connections
  // with the most waiting are closed. 0 means 256 MiB and 64 MiB.
  int64_t MaxWebsocketQueued = 0;
  int64_t MaxWebsocketQueuedPerUser = 0;
  // Bytes the websocket messages being read may hold together; past it a message closes its connection with 1013.
  // 0 means 64 MiB.
  int64_t MaxWebsocketReading = 0;
  CORE_VISIT(CORE_F(Metadata) CORE_F(HTTP) CORE_F(GRPC) CORE_F(MaxJSONDepth) CORE_F(MaxConfigDbSize) CORE_F(MaxJSONBody)
                 CORE_F(MaxUnpackSize) CORE_F(MaxChunkedFileSize) CORE_F(ImportAllowHosts) CORE_F(MaxUploadSize)
                     CORE_F(PasswordChecks) CORE_F(PasswordCheckQueue) CORE_F(MaxConnections) CORE_F(MaxWebsocketQueued)
                         CORE_F(MaxWebsocketQueuedPerUser) CORE_F(MaxWebsocketReading))

  uint64_t JsonBodyLimit() const { return MaxJSONBody > 0 ? static_cast<uint64_t>(MaxJSONBody) : uint64_t{8} << 20; }
  uint64_t UploadLimit() const { return MaxUploadSize > 0 ? static_cast<uint64_t>(MaxUploadSize) : uint64_t{32} << 20; }
  uint64_t UnpackLimit() const {
    return MaxUnpackSize > 0 ? static_cast<uint64_t>(MaxUnpackSize) : uint64_t{4} << 30;
  }
};

struct EndpointConf {
  StringMap Metadata;
  std::string Host;
  CORE_VISIT(CORE_F(Metadata) CORE_F(Host))
};

struct RootConf {
  std::string UserName;
  CORE_VISIT(CORE_F(UserName))
};

struct CORSConf {
  bool Enable = false;
  Strings AllowOrigins;
  Strings AllowMethods;
  Strings AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
  CORE_VISIT(CORE_F(Enable) CORE_F(AllowOrigins) CORE_F(AllowMethods) CORE_F(AllowHeaders) CORE_F(AllowCredentials)
                 CORE_F(MaxAge))
};

struct GZIPConf {
  bool Enable = false;
  Strings ExcludedExtentions;
  Strings ExcludedPaths;
  CORE_VISIT(CORE_F(Enable) CORE_F(ExcludedExtentions) CORE_F(ExcludedPaths))
};

struct CasbinConf {
  bool Enable = false;
  bool Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;
  CORE_VISIT(CORE_F(Enable) CORE_F(Debug) CORE_F(Model) CORE_F(AutoLoad) CORE_F(AutoLoadInternal))
};

struct RateLimiterConf {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
  CORE_VISIT(CORE_F(Enable) CORE_F(Count) CORE_F(RedisDB))
};

struct APIServiceConf {
  StringMap metadata;
  CORE_VISIT(CORE_F(metadata))
};

struct APIConf {
  std::string etcdConfig;
  StringMap metadata;
  std::map<std::string, APIServiceConf> services;
  std::string type;
  std::string projectId;
  std::string ak;
  std::string sk;
  uint64_t timeout = 0;
  CORE_VISIT(CORE_F(etcdConfig) CORE_F(metadata) CORE_F(services) CORE_F(type) CORE_F(projectId) CORE_F(ak) CORE_F(sk)
                 CORE_F(timeout))
};

struct FlowConf {
  std::string Host;
  int64_t Port = 0;
  int64_t WriteTimeout = 0;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(WriteTimeout))
};

struct MinioConf {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool UseSSl = false;
  int64_t ExpireIn = 0;
  CORE_VISIT(CORE_F(Endpoint) CORE_F(AccessKeyID) CORE_F(SecretAccessKey) CORE_F(UseSSl) CORE_F(ExpireIn))
};

struct FileServerConf {
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string UserFilesPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  MinioConf MinioConfig;
  CORE_VISIT(CORE_F(FileServerType) CORE_F(FileServer) CORE_F(MediaLibraryPath) CORE_F(UserFilesPath)
                 CORE_F(SystemDefaultMediaLibrary) CORE_F(SystemDefaultMediaLibraryMod) CORE_F(MinioConfig))
};

struct MQTTConf {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;
  bool Order = false;
  std::string ClientIdPrefix;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(Username) CORE_F(Password) CORE_F(KeepAlive) CORE_F(ConnectTimeout)
                 CORE_F(ProtocolVersion) CORE_F(Order) CORE_F(ClientIdPrefix))
};

struct RabbitMQConf {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(Username) CORE_F(Password) CORE_F(VHost) CORE_F(Exchange) CORE_F(Queue))
};

struct MQConf {
  std::string MQType;
  bool EnableSubShare = false;
  MQTTConf MQTT;
  RabbitMQConf RabbitMQ;
  CORE_VISIT(CORE_F(MQType) CORE_F(EnableSubShare) CORE_F(MQTT) CORE_F(RabbitMQ))
};

struct InfluxConf {
  std::string Protocol;
  std::string Addr;
  std::string HttpAddr;
  std::string Username;
  std::string Password;
  bool Sharding = false;
  std::string CreateDatabaseSql;
  std::string RetentionPolicy;
  CORE_VISIT(CORE_F(Protocol) CORE_F(Addr) CORE_F(HttpAddr) CORE_F(Username) CORE_F(Password) CORE_F(Sharding)
                 CORE_F(CreateDatabaseSql) CORE_F(RetentionPolicy))
};

struct Influx2Conf {
  std::string Addr;
  std::string Token;
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel;
  std::optional<uint64_t> MaxRetries;
  std::optional<uint64_t> MaxIdleConns;
  std::optional<uint64_t> MaxIdleConnsPerHost;
  std::optional<uint64_t> IdleConnTimeout;
  std::optional<uint64_t> DialTimeout;
  std::optional<uint64_t> TLSHandshakeTimeout;
  CORE_VISIT(CORE_F(Addr) CORE_F(Token) CORE_F(Org) CORE_F(Bucket) CORE_F(Username) CORE_F(Password) CORE_F(UseGZip)
                 CORE_F(LogLevel) CORE_F(MaxRetries) CORE_F(MaxIdleConns) CORE_F(MaxIdleConnsPerHost)
                     CORE_F(IdleConnTimeout) CORE_F(DialTimeout) CORE_F(TLSHandshakeTimeout))
};

struct TDengineConf {
  std::string DriverName;
  std::string Addr;
  int64_t WriteBatchSize = 0;
  CORE_VISIT(CORE_F(DriverName) CORE_F(Addr) CORE_F(WriteBatchSize))
};

struct CassandraConf {
  Strings Addrs;
  std::string Username;
  std::string Password;
  std::string Consistency;
  CORE_VISIT(CORE_F(Addrs) CORE_F(Username) CORE_F(Password) CORE_F(Consistency))
};

struct TSDBConf {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  int64_t MaxConn = 0;
  // The windows one scheduled or calendar history query may have (0: 10000).
  int64_t MaxWindows = 0;
  InfluxConf Influx;
  Influx2Conf Influx2;
  TDengineConf TDengine;
  CassandraConf Cassandra;
  CORE_VISIT(CORE_F(DBType) CORE_F(DBName) CORE_F(Timeout) CORE_F(MaxConn) CORE_F(MaxWindows) CORE_F(Influx) CORE_F(Influx2)
                 CORE_F(TDengine) CORE_F(Cassandra))
};

struct PprofConf {
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  int64_t Port = 0;
  CORE_VISIT(CORE_F(Enable) CORE_F(Prefix) CORE_F(Host) CORE_F(Port))
};

struct OperationConf {
  std::string Address;
  int64_t Timeout = 0;
  CORE_VISIT(CORE_F(Address) CORE_F(Timeout))
};

// The task pool of detached work (broker deliveries, scheduler runs); zeros take safe defaults.
struct TaskConf {
  int64_t Workers = 0;          // threads; 0: max(4, processors)
  int64_t Queue = 0;            // queued tasks before a submitter waits; 0: 10000
  int64_t ShutdownTimeout = 0;  // seconds the shutdown lets queued tasks run; 0: 10
  CORE_VISIT(CORE_F(Workers) CORE_F(Queue) CORE_F(ShutdownTimeout))
};

// The service library's record (the `App` section).
struct AppConfig {
  std::string Version;
  std::string ServerName;
  std::string RunMode;
  std::string EtcdConfig;
  std::string Platform;
  EtcdConf Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  // Whether the operator (the root user of the project "default") may restore a backup's "html" entry into the
  // deployment's Html folder, which serves every project's web pages. Off: the entry is always left out.
  bool RestoreHtml = false;
  CaptchaConf Captcha;
  LogConf Log;
  GormConf Gorm;
  JWTAuthConf JWTAuth;
  RedisConf Redis;
  ServerConf Server;
  std::vector<EndpointConf> Endpoints;
  std::string LocaleDir;
  RootConf Root;
  CORSConf CORS;
  GZIPConf GZIP;
  CasbinConf Casbin;
  RateLimiterConf RateLimiter;
  APIConf API;
  FlowConf Flow;
  FileServerConf FileServer;
  MQConf MQ;
  TSDBConf TSDB;
  PprofConf Pprof;
  OperationConf Operation;
  TaskConf Task;
  CORE_VISIT(CORE_F(Version) CORE_F(ServerName) CORE_F(RunMode) CORE_F(EtcdConfig) CORE_F(Platform) CORE_F(Etcd)
                 CORE_F(PrintConfig) CORE_F(Swagger) CORE_F(RestoreHtml) CORE_F(Captcha) CORE_F(Log) CORE_F(Gorm)
                     CORE_F(JWTAuth) CORE_F(Redis) CORE_F(Server) CORE_F(Endpoints) CORE_F(LocaleDir) CORE_F(Root)
                         CORE_F(CORS) CORE_F(GZIP) CORE_F(Casbin) CORE_F(RateLimiter) CORE_F(API) CORE_F(Flow)
                             CORE_F(FileServer) CORE_F(MQ) CORE_F(TSDB) CORE_F(Pprof) CORE_F(Operation) CORE_F(Task))
};

// The outside HTTPS services of the user bindings: DingTalk, WeChat Work and the WeChat official account. Empty
// addresses take the services' public ones; certificates are always verified (CAFile adds a trust bundle in place
// of the system's). `WechatCallback.Token` is the text shared with WeChat that signs its callbacks: while it is
// empty every callback is refused.
struct WechatCallbackConf {
  std::string Token;
  CORE_VISIT(CORE_F(Token))
};
struct OutsideConf {
  std::string DingTalkAddress;
  std::string WechatEEAddress;
  std::string WechatAddress;
  std::string CAFile;
  int64_t Timeout = 0;  // seconds per request; 0: 10
  WechatCallbackConf WechatCallback;
  CORE_VISIT(CORE_F(DingTalkAddress) CORE_F(WechatEEAddress) CORE_F(WechatAddress) CORE_F(CAFile) CORE_F(Timeout)
                 CORE_F(WechatCallback))
};

// The operation log's exports.
struct OperationLogConf {
  // The TrueType font (or font collection, its first face) the PDF export writes and embeds; empty: the
  // distribution's WenQuanYi Micro Hei.
  std::string ExportFont;
  CORE_VISIT(CORE_F(ExportFont))
};

// The InfluxDB 2 server that history queries with a geographic region are sent to as Flux (the `influx` section).
// The password is a secret: masked in printouts, sent only in the authorisation header.
struct FluxServerConf {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  CORE_VISIT(CORE_F(Host) CORE_F(Port) CORE_F(Username) CORE_F(Password))
};

// The program's record: the `App` section and the program's own keys.
struct Config {
  AppConfig App;
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  std::string Backup;
  uint64_t MaxFreeDiskSpaceForBackup = 0;
  std::string Html;
  std::string SVG;
  std::string Warningkind;
  OutsideConf Outside;
  OperationLogConf OperationLog;
  FluxServerConf Influx;
  CORE_VISIT(CORE_F(App) CORE_F(FileServerType) CORE_F(FileServer) CORE_F(MediaLibraryPath)
                 CORE_F(SystemDefaultMediaLibrary) CORE_F(SystemDefaultMediaLibraryMod) CORE_F(UserFilesPath)
                     CORE_F(Backup) CORE_F(MaxFreeDiskSpaceForBackup) CORE_F(Html) CORE_F(SVG) CORE_F(Warningkind)
                         CORE_F(Outside) CORE_F(OperationLog) CORE_F(Influx))
};

// The process-wide record, read-only: written only inside MustLoad, before any other thread exists. Components get
// it passed down as a const reference; a value that changes at run time lives in the module that changes it.
const Config& C();

// One key/value of the shared configuration kept in etcd.
struct SharedEntry {
  std::string key;
  std::string value;
};
struct EtcdParams {
  Strings endpoints;
  int64_t dial_timeout_seconds = 0;
  std::string username;
  std::string password;
  std::string prefix;
};
// Reads every key under the prefix in key order. Errors: a connection failure is reported with connect_error set.
struct SharedReadError {
  bool connect_error = false;
  Error error;
};
using SharedReader = std::function<std::expected<std::vector<SharedEntry>, SharedReadError>(const EtcdParams&)>;
// Installs the reader of the shared configuration (the etcd client); without one, a configured etcd fails the load.
void SetSharedReader(SharedReader reader);

// Loads the record once: the local load, then the shared load when etcd endpoints are configured. A failure writes
// its message to the standard process log and ends the process with status 1.
// `adjust` is the start sequence's own change to the loaded record (the fixed `Version`), made before it is shared.
void MustLoad(const std::string& path, const std::function<void(Config&)>& adjust = {});

// The steps, for tests. They return the failure message rather than ending the process.
Status ScanFile(const std::string& path, Config& record);
Status Scan(const std::string& path, const EtcdParams& etcd, Config& record);
// Forgets the settings store (tests only).
void ResetStore();

// Prints the record as indented JSON on standard output when App.PrintConfig is on; secrets masked.
void PrintWithJSON();
// The record as indented JSON text (one space per level), secrets masked.
std::string ToJSONText(const Config& c);
// The record as "{App:{Version: ServerName:core ...} ...}", secrets masked.
std::string ToGoText(const Config& c);

// Parses one configuration document by its format ("json", "yaml" or "xml"); the content must be a map. `name`
// names the source in errors.
Result<Json> ParseDocument(const std::string& text, const std::string& format, const std::string& name);

// AES-256-CBC decryption of base64 text; the first 16 bytes of the key are the initialisation vector.
Result<std::string> Decrypt(const std::string& text, const std::string& key);
// The deployment key from CORE_CONFIG_KEY (64 hex digits); empty when not set.
Result<std::string> DeploymentKey();

// The mask shown in place of secret values.
inline constexpr const char* kSecretMask = "******";
bool IsSecretKey(std::string_view key);
// The value with the password of a login inside an address masked ("user:******@http(host:port)/db",
// "redis://:******@host"); other values unchanged.
std::string MaskCredentials(std::string_view value);

}  // namespace core::config
