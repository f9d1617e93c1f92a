// What the archive routes of dashboards and components share: the file name of an export's download, the archive
// a form uploaded, and the download of an online import.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/dashboard_service.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/http/context.h"
#include "media/local_file_server.h"

struct sockaddr;

namespace core::dashboard {

// The name as a download's file name with ".zip" appended: control characters, quotes and semicolons become "_",
// so nothing of it reaches the header but the name.
std::string DownloadName(std::string_view name);

// The form file `field` of an upload: on a route that streams its form, the temporary file it already lies in (read
// with seeks); otherwise the part held in memory. A missing file part fails with "http: no such file".
struct UploadedArchive {
  std::unique_ptr<media::File> file;
  int64_t size = 0;
};
Result<UploadedArchive> FormArchive(http::Context& c, const char* field);

// The archive of an online import, downloaded from `url` (http or https only) within the outside timeout (never
// past the request's own deadline) and the archive limit, straight into a temporary file of `spool_dir` that has no
// name (it goes when the file is closed). A transport failure is a plain error "Get \"<url>\": <why>"; a status
// other than 200 fails with 400 kCodeOnlineImportStatus and the data {"status": "404 Not Found"}. Only public
// addresses are connected to, and those of the hosts `options.allow_hosts` lists (checked on the address each
// connection is made to, after the name was resolved); any other fails with 400 kCodeOnlineImportHost.
Result<UploadedArchive> DownloadArchive(const Ctx& ctx, const DashboardArchiveOptions& options, const std::string& url,
                                        const std::string& spool_dir);

// Whether an online import may connect to `address` of the host `host` named: a public address, or one the allow
// list names (the host's name, the address, or a network "10.0.0.0/8" holding it).
bool ImportAddressAllowed(const std::vector<std::string>& allow_hosts, std::string_view host,
                          const ::sockaddr* address);

// What one import may unpack: the configured limit, at most 64 times the archive's size (16 MiB at least), and at
// most half of what the disk of `folder` has free, so imports after imports never fill it.
uint64_t UnpackBudget(const DashboardArchiveOptions& options, int64_t archive_size, const std::string& folder);

// The files an import placed in a folder where none was before, so that a failed import takes them back. Fed from
// the extraction's `take` hook, before each entry is placed.
class UnpackedFiles {
 public:
  explicit UnpackedFiles(std::string folder) : folder_(std::move(folder)) {}
  void Note(const std::string& entry_name);
  // Removes the noted files, then the folders left empty on their way up to the import's folder.
  void Remove() const;

 private:
  std::string folder_;
  std::vector<std::string> made_;
};

}  // namespace core::dashboard
