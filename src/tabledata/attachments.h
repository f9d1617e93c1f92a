// The media files attached to a record ("attachment" columns hold one file object, "attachments" columns a list)
// and their removal when the record is deleted. A file object names its file by its "url" (or the "url" of its
// "response"); the part after "/__project_id__/" is the file's path in the project's media folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tabledata/types.h"

namespace core::tabledata {

// The media paths of the record's attached files, one per file object, in column order. References without the
// project marker name no file.
std::vector<std::string> AttachmentMediaPaths(const Json& record, const ColumnMap& cols);

class AttachmentRemover {
 public:
  // `media_root`: the directory holding one media folder per project; empty removes nothing.
  explicit AttachmentRemover(std::string media_root);

  // Removes the file `media_path` of the project's media folder for good. The path comes from a stored record,
  // so it is confined: an empty or absolute path, a ".." segment, a control character, a name that resolves
  // outside the project's folder (through a link too) or anything but a plain file is refused with an error and
  // nothing is touched.
  Status Remove(const Ctx& ctx, std::string_view project, std::string_view media_path) const;

 private:
  std::string root_;
};

}  // namespace core::tabledata
