// The folder copy of the backups: the export copies the file-server, media-library and web-page folders into a
// backup, the restore copies them back. One entry that cannot be copied is logged and skipped; only a refusal of
// the top folder reaches the caller.
#pragma once

#include <string>

#include "frame/base/error.h"

namespace core::backup {

// Copies the tree `src` into `dst` (made with its parents and the permission bits of `src`). Refused: `dst` equal
// to `src` ("目标文件夹不能是源文件夹") or inside it ("目标文件夹不能是源文件夹的子文件夹"); a `src` that cannot be
// read, or a `dst` that cannot be made, fails with the system's text. Below the top, a folder that cannot be copied
// is logged "复制文件夹错误,…" and a file "复制文件错误,…", and the copy goes on. A symbolic link is copied (as the
// file it names) only when its target lies inside the tree being copied; any other link is logged and skipped, so
// that a link out of a project's folder never puts files from elsewhere into a backup. Pipes, sockets and devices
// are logged and skipped.
Status Dir(const std::string& src, const std::string& dst);

// Copies one file: `dst` is created (or truncated) and takes the mode of `src`. Failures: "os.Open error:…",
// "os.Create error:…", "io.Copy error:…", "os.Stat error:…", "os.Chmod error:…".
Status File(const std::string& src, const std::string& dst);

}  // namespace core::backup
