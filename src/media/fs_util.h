// Small POSIX helpers of the file services: errors that carry the system's text, whole writes, temporary files in
// the target folder, and the two ways a finished temporary file takes its name (exclusively, or replacing).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/error.h"

namespace core::media {

// "<op> <path>: <strerror(errno)>", kNotFound for a missing path.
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
// A new empty file (mode 0666 before umask) under a hidden temporary name in the folder: descriptor and path.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir);
// Gives the finished temporary file the name `dest` unless something holds it: true when placed, false when taken
// (the temporary file then stays for the caller).
Result<bool> PlaceNew(const std::string& tmp, const std::string& dest);
// Renames the finished temporary file over `dest`. A folder at `dest` is replaced too: as a whole tree when
// `whole_tree`, otherwise only when it is empty (a folder with entries fails and stays).
Status ReplaceWith(const std::string& tmp, const std::string& dest, bool whole_tree = true);

}  // namespace core::media
