#include "dashboard/archive_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "frame/curl/curl_util.h"
#include "frame/http/form.h"
#include "frame/http/multipart.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "media/path_rules.h"

namespace core::dashboard {
namespace {

// The standard reason phrases of the statuses a download may answer.
constexpr std::pair<long, const char*> kReasons[] = {
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// The status as a reply's status line gives it ("404 Not Found").
std::string StatusLine(long status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} status code {}", status, status);
}

// An IPv4 address (host order) that is not public: this host, loopback, private, shared, link-local, multicast and
// reserved ranges.
bool TransferPrivateV4(uint32_t a) {
  const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xE0000000, 4) ||
         in(0xF0000000, 4);
}

bool TransferPrivate(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return TransferPrivateV4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return true;
  const auto& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  const uint8_t* b = a6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6) || IN6_IS_ADDR_V4COMPAT(&a6)) {
    return TransferPrivateV4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&a6) || IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6) ||
         IN6_IS_ADDR_SITELOCAL(&a6) || IN6_IS_ADDR_MULTICAST(&a6) || (b[0] & 0xFE) == 0xFC;
}

// Whether the allow-list entry (an address or a network "a/bits") holds the address.
bool TransferEntryHolds(std::string_view entry, const sockaddr* address) {
  std::string text(entry);
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    bits = std::atoi(text.c_str() + slash + 1);
    text.resize(slash);
  }
  uint8_t want[16] = {0};
  const uint8_t* have = nullptr;
  size_t len = 0;
  in_addr v4{};
  if (address->sa_family == AF_INET && ::inet_pton(AF_INET, text.c_str(), want) == 1) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    have = reinterpret_cast<const uint8_t*>(&v4);
    len = 4;
  } else if (address->sa_family == AF_INET6 && ::inet_pton(AF_INET6, text.c_str(), want) == 1) {
    have = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    len = 16;
  } else {
    return false;
  }
  const int total = static_cast<int>(len * 8);
  if (bits < 0 || bits > total) bits = total;
  for (int i = 0; i < bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((want[i / 8] & mask) != (have[i / 8] & mask)) return false;
  }
  return true;
}

std::string TransferHostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (u == nullptr) return host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool ImportAddressAllowed(const std::vector<std::string>& allow_hosts, std::string_view host, const sockaddr* address) {
  for (const auto& entry : allow_hosts) {
    if (entry.size() == host.size() && std::equal(entry.begin(), entry.end(), host.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    if (TransferEntryHolds(entry, address)) return true;
  }
  return !TransferPrivate(address);
}

uint64_t UnpackBudget(const DashboardArchiveOptions& options, int64_t archive_size, const std::string& folder) {
  uint64_t budget = options.max_unpack;
  const uint64_t size = archive_size > 0 ? static_cast<uint64_t>(archive_size) : 0;
  budget = std::min(budget, std::max<uint64_t>(uint64_t{16} << 20, size * 64));
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) == 0) {
    budget = std::min(budget, static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / 2);
  }
  return budget;
}

void UnpackedFiles::Note(const std::string& entry_name) {
  const std::string path = media::JoinPath(folder_, entry_name);
  struct stat st {};
  if (!media::IsStrictlyWithin(folder_, path) || ::lstat(path.c_str(), &st) == 0) return;  // not new: kept
  made_.push_back(path);
}

// Each name is removed in its folder opened beneath the import's folder: a link planted on the way (the entry the
// extraction refused for it) never makes the clean-up remove a file outside.
static void UnpackedRemoveBeneath(const std::string& root, const std::string& path, int flags) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  auto dir = media::OpenDirBeneath(root, path.substr(0, slash));
  if (!dir) return;
  (void)::unlinkat(dir->Get(), path.c_str() + slash + 1, flags);
}

void UnpackedFiles::Remove() const {
  std::vector<std::string> dirs;
  for (const auto& path : made_) {
    UnpackedRemoveBeneath(folder_, path, 0);
    for (std::string dir = path.substr(0, path.rfind('/')); media::IsStrictlyWithin(folder_, dir);
         dir = dir.substr(0, dir.rfind('/'))) {
      dirs.push_back(dir);
    }
  }
  // Deepest first; a folder that still holds something (what was there before) stays.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& dir : dirs) UnpackedRemoveBeneath(folder_, dir, AT_REMOVEDIR);
}

std::string DownloadName(std::string_view name) {
  std::string out;
  for (unsigned char ch : name) out += ch < 0x20 || ch == 0x7F || ch == '"' || ch == ';' ? '_' : static_cast<char>(ch);
  return out + ".zip";
}

Result<UploadedArchive> FormArchive(http::Context& c, const char* field) {
  if (const http::UploadForm* streamed = c.Form()) {
    const http::UploadedFile* part = streamed->File(field);
    if (part == nullptr) return Fail(Errorf("http: no such file"));
    auto file = media::OpenFile(part->path);
    if (!file) return Fail(file.error());
    return UploadedArchive{std::move(*file), part->size};
  }
  auto parsed = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!parsed) return Fail(parsed.error());
  auto part = parsed->File(field);
  if (!part) return Fail(part.error());
  const auto size = static_cast<int64_t>((*part)->content.size());
  return UploadedArchive{media::MemoryFile((*part)->content), size};
}

Result<UploadedArchive> DownloadArchive(const Ctx& ctx, const DashboardArchiveOptions& options, const std::string& url,
                                        const std::string& spool_dir) {
  if (ctx.Done()) return Fail(DoneError(ctx));
  // The body goes to a file without a name: nothing to remove whatever happens, and memory stays at a buffer.
  if (auto mk = media::MakeDirs(spool_dir, 0755); !mk) return Fail(mk.error());
  int fd = ::open(spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    auto tmp = media::CreateTemp(spool_dir);
    if (!tmp) return Fail(tmp.error());
    fd = tmp->first;
    (void)::unlink(tmp->second.c_str());
  }
  if (fd < 0) return Fail(media::OsError("open", spool_dir));
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } spool{fd};
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.outside_timeout);
  if (limit.count() <= 0) limit = std::chrono::seconds(10);
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  if (limit.count() <= 0) return Fail(Errorf("context deadline exceeded"));
  curl::Request req;
  req.url = url;
  req.protocols = "http,https";
  req.ca_file = options.ca_file;
  req.max_body = options.max_archive;
  req.limit = limit;
  req.body_fd = fd;
  // The address checked is the one connected to: no proxy stands between, and a name that resolves to a private
  // address is refused as that address is.
  req.no_proxy = true;
  const std::string host = TransferHostOf(url);
  req.allow_address = [&](const sockaddr* address, unsigned) {
    return ImportAddressAllowed(options.allow_hosts, host, address);
  };
  auto got = curl::Perform(ctx, req);
  // A name with several addresses may have had one refused and another taken: only a failed transfer is refused.
  if (!got.ok() && !got.refused_address.empty()) {
    return Fail(New400ErrResponse(
        kCodeOnlineImportHost, Json{{"host", host}, {"address", got.refused_address}},
        fmt::format("在线导入的地址{}不在允许的主机中(App.Server.ImportAllowHosts)", got.refused_address)));
  }
  if (!got.ok()) {
    std::string why = got.error;
    if (got.over) {
      why = fmt::format("压缩包超过{}字节的限制", options.max_archive);
    } else if (got.rc == CURLE_OPERATION_TIMEDOUT) {
      why = fmt::format("{}毫秒内没有下载完成", limit.count());
    } else if (got.rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "context canceled";
    }
    return Fail(Errorf(fmt::format("Get \"{}\": {}", url, why)));
  }
  if (got.status != 200) {
    const std::string status = StatusLine(got.status);
    return Fail(New400ErrResponse(kCodeOnlineImportStatus, Json{{"status", status}},
                                  fmt::format("在线导入画面失败, 状态 {}", status)));
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return Fail(media::OsError("lseek", spool_dir));
  // The open descriptor is the file's only hold: reading it through /proc keeps no name anywhere.
  auto file = media::OpenFile(fmt::format("/proc/self/fd/{}", fd));
  if (!file) return Fail(file.error());
  return UploadedArchive{std::move(*file), static_cast<int64_t>(size)};
}

}  // namespace core::dashboard
