// Small POSIX helpers of the file services: errors that carry the system's text, whole writes, temporary files in
// the target folder, the two ways a finished temporary file takes its name (exclusively, or replacing), and the one
// way a path chosen from outside is opened or created: beneath a root, never through a link.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/error.h"

namespace core::media {

// An open descriptor, closed when it goes out of scope (-1: none).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` beneath the folder `root`, as open(2) with `flags` and `mode` would. `path` must lie lexically inside
// `root` (join an outside-chosen name to the root first); every component below the root is looked up in its parent,
// never following a symbolic link and never climbing with "..", so neither a link planted inside the tree nor a name
// from outside reaches a file outside the root (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel
// has it, a walk with O_NOFOLLOW elsewhere). The root itself is taken as configured, links and all. With `make_parents`
// the missing folders on the way are created (mode 0755 before umask). A link on the way fails with ELOOP's text; a
// path that is not inside the root fails with kInvalidInput. Error texts name the path relative to the root.
Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view path, int flags, unsigned mode = 0666,
                             bool make_parents = false);
// The folder `path` beneath `root` opened as a directory (O_RDONLY | O_DIRECTORY), under the rules of OpenBeneath;
// with `create` it and its missing parents are made with `mode` (before umask), an existing folder is fine.
Result<UniqueFd> OpenDirBeneath(const std::string& root, std::string_view path, bool create = false,
                                unsigned mode = 0755);
// `path` relative to `root` ("." for the root itself), or only its last element when it does not lie inside the
// root: replies and log lines name paths in this form, never the server's own folders.
std::string RelativeTo(const std::string& root, const std::string& path);
// Tests only: false makes OpenBeneath walk with O_NOFOLLOW as on a kernel without openat2.
void UseOpenat2ForBeneath(bool use);

// "<op> <path>: <strerror(errno)>", kNotFound for a missing path, kAlreadyExists for a name that is taken.
Error OsError(std::string_view op, const std::string& path);
Status WriteAll(int fd, std::string_view data);
// Everything before the last "/" of a cleaned path ("." when there is none).
std::string ParentOf(const std::string& path);
// True unless examining the path reports that it does not exist.
bool Exists(const std::string& path);
// Creates the folder and its missing parents with the mode (before umask); an existing folder is fine.
Status MakeDirs(const std::string& path, unsigned mode);
// The entry names of a folder (no "." or ".."), sorted in byte order.
Result<std::vector<std::string>> ListNames(const std::string& path);
// The same for an open folder (the descriptor stays open and its own).
Result<std::vector<std::string>> ListNamesAt(int dirfd);
// The helpers below take their paths relative to `dirfd`: a folder opened with OpenDirBeneath, so that the names
// are looked up in that very folder and a link swapped in on the way meanwhile is never passed; AT_FDCWD (the
// default) takes them as ordinary paths.

// A new empty file (mode 0666 before umask) under a hidden temporary name in the folder: descriptor and path.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, int dirfd = AT_FDCWD);
// Whether something (a link included, not followed) lies at the path.
bool ExistsAt(int dirfd, const std::string& path);
// Gives the finished temporary file the name `dest` unless something holds it: true when placed, false when taken
// (the temporary file then stays for the caller).
Result<bool> PlaceNew(const std::string& tmp, const std::string& dest, int dirfd = AT_FDCWD);
// Renames the finished temporary file over `dest`. A folder at `dest` is replaced too: as a whole tree when
// `whole_tree`, otherwise only when it is empty (a folder with entries fails and stays).
Status ReplaceWith(const std::string& tmp, const std::string& dest, bool whole_tree = true, int dirfd = AT_FDCWD);
// Removes the path with everything below it, never following a link inside; failures are ignored.
void RemoveTree(int dirfd, const std::string& path);

}  // namespace core::media
