// The SVG library: a folder tree on the server's disk (the SVG setting). Every subfolder of it except "projects" is
// a shared category, readable by all projects and held in memory after a scan; below "projects/<project>" each
// project keeps categories of its own, filled by uploads of single images or archives of them and emptied by
// deleting an image by its content. An image is a file whose whole content is answered as text; file names only
// order the images (byte order) and spot a name that is taken.
//
// The project id and the category come from the request and are each used as one folder name: either must be one
// plain path segment, and every path built from them stays below the library, or the request is refused with 400
// before any file is read, written or removed. Images are created exclusively: a name that is taken is never
// overwritten, also when two uploads of one name race.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "media/local_file_server.h"

namespace core::media {

// The folder of the projects' own categories: never a shared category.
inline constexpr std::string_view kSvgProjectsFolder = "projects";
// An image inside an uploaded archive may unpack to at most this many bytes: the entries are read into memory, and
// an archive's small size says nothing of what it unpacks to.
inline constexpr size_t kMaxSvgEntryBytes = 32u << 20;

// What the form says of an uploaded file.
struct SVGUpload {
  std::string file_name;  // as the client sent it (folder parts included)
  int64_t size = 0;       // bytes received
};

class SVG {
 public:
  // `root`: the library's folder; empty fails every operation that lists it. `max_unpack`: the bytes one archive
  // upload may unpack in total (`App.Server.MaxUnpackSize`). `max_file`: the bytes one image may hold (the server's
  // upload limit, `App.Server.MaxUploadSize`): no image is read or stored past it. Every folder and image is reached
  // beneath `root` without following a link.
  explicit SVG(std::string root, uint64_t max_unpack = uint64_t{4} << 30, uint64_t max_file = uint64_t{32} << 20);

  // Scans the shared categories: each one with at least one readable image replaces its texts in memory and is
  // named in the answer (folder order). Categories are never dropped from memory, also when gone from disk.
  Result<std::vector<std::string>> Category(const Ctx& ctx);
  // The texts of a shared category as of the last scan; 120130001 until a scan has found it.
  Result<std::vector<std::string>> CategoryFiles(const Ctx& ctx, const std::string& category) const;
  // The names of the project's categories; a project without a folder fails with the listing's failure.
  Result<std::vector<std::string>> CategoryProject(const Ctx& ctx, const std::string& project) const;
  // The texts of the images of a project category, read from disk.
  Result<std::vector<std::string>> CategoryProjectFiles(const Ctx& ctx, const std::string& project,
                                                        const std::string& category) const;
  // Stores an ".svg" upload, or the ".svg" entries of a ".tar.gz" or ".zip" upload (any case), in the project
  // category (created when missing). Archive entries that cannot be stored do not stop the others; the failure then
  // names each, one line per entry, and the stored ones stay. An archive that unpacks to more than `max_unpack`
  // bytes is refused (kCodeArchiveRead) and what it wrote is removed. Closes `file`.
  Status Upload(const Ctx& ctx, const std::string& project, const std::string& category, File& file,
                const SVGUpload& info) const;
  // Removes the first image of the project category (by name) whose content equals `text` byte for byte; no match
  // removes nothing and succeeds.
  Status DeleteProjectFile(const Ctx& ctx, const std::string& project, const std::string& category,
                           const std::string& text) const;

 private:
  // The folder of a project category, or the refusal of a project or category that is no plain segment.
  Result<std::string> ProjectFolder(const std::string& project, const std::string& category) const;
  Status Configured() const;
  // Creates the image exclusively (mode 0666 before umask): 120090003 when anything holds the name.
  Status WriteFile(const std::string& path, std::string_view bytes) const;
  Status UploadArchive(const Ctx& ctx, const std::string& folder, bool tar, File& file, int64_t size) const;
  // Removes the file by name inside its folder opened beneath the root; failures are ignored.
  void RemoveBeneath(const std::string& path) const;

  std::string root_;
  uint64_t max_unpack_;
  size_t max_file_;
  // Shared category -> texts of its images in name order. Filled only by scans; a key is replaced, never removed.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>> svg_;
};

}  // namespace core::media
