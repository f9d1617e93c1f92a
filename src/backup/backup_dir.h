// The folder copy of the backups: the export copies the file-server, media-library and web-page folders into a
// backup, the restore copies them back. One entry that cannot be copied is logged and skipped; only a refusal of
// the top folder reaches the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::task {
class Pool;
}

namespace core::backup {

// How one folder copy goes: alone in the caller's thread, or with the files copied side by side on the threads of
// a task pool; and whether it may end early.
struct CopyOptions {
  // Up to `workers` - 1 tasks of `pool` copy files beside the caller, which walks the tree and copies as well. The
  // copy never waits for a task that has not started, so a busy or closing pool only makes it slower.
  task::Pool* pool = nullptr;
  size_t workers = 1;
  // Asked (from any of the copying threads) before each file; once it says so the copy ends and fails with
  // kCopyStoppedText, keeping what was copied.
  std::function<bool()> stop;
};
inline constexpr std::string_view kCopyStoppedText = "复制已终止";

// Copies the tree `src` into `dst` (made with its parents and the permission bits of `src`). Refused: `dst` equal
// to `src` ("目标文件夹不能是源文件夹") or inside it ("目标文件夹不能是源文件夹的子文件夹"); a `src` that cannot be
// read, or a `dst` that cannot be made, fails with the system's text. Below the top, a folder that cannot be copied
// is logged "复制文件夹错误,…" and a file "复制文件错误,…", and the copy goes on. A symbolic link is copied (as the
// file it names) only when its target lies inside the tree being copied; any other link is logged and skipped, so
// that a link out of a project's folder never puts files from elsewhere into a backup. Pipes, sockets and devices
// are logged and skipped.
Status Dir(const std::string& src, const std::string& dst);
// The same under `options`. The failures of entries are logged as they happen, so with several copiers the lines
// of two files may come in either order.
Status Dir(const std::string& src, const std::string& dst, const CopyOptions& options);

// Copies one file: `dst` is created (or truncated) and takes the mode of `src`. Failures: "os.Open error:…",
// "os.Create error:…", "io.Copy error:…", "os.Stat error:…", "os.Chmod error:…".
Status File(const std::string& src, const std::string& dst);

}  // namespace core::backup
