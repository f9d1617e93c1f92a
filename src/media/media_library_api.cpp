#include "media/media_library_api.h"

#include <optional>

#include "frame/auth/http/caller.h"
#include "frame/http/form.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

// The truth words of the query parameter; nullopt for any other text.
std::optional<bool> TruthWord(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

template <class Input>
Status Bind(http::Context& c, Input& input) {
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return st;
  if (auto st = FromJson(doc, input); !st) return Fail(http::BodyError(st.error().Text()));
  return Ok();
}

}  // namespace

MediaLibraryAPI::MediaLibraryAPI(std::shared_ptr<const auth::Auther> auther,
                                 std::shared_ptr<const MediaLibrary> library)
    : auther_(std::move(auther)), library_(std::move(library)) {}

void MediaLibraryAPI::Query(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto list = library_->Query(c.ctx(), http::GetProjectID(c), user->user_id, c.Query("catalog"));
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, ToJson(*list));
}

void MediaLibraryAPI::FindByName(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto list = library_->FindByName(c.ctx(), http::GetProjectID(c), user->user_id, c.Query("name"));
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, ToJson(*list));
}

void MediaLibraryAPI::QueryAllFile(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto list = library_->QueryAllFile(c.ctx(), http::GetProjectID(c), user->user_id, c.Query("category"));
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, ToJson(*list));
}

void MediaLibraryAPI::QueryAllDir(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto list = library_->QueryAllDir(c.ctx(), http::GetProjectID(c), user->user_id);
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, ToJson(*list));
}

void MediaLibraryAPI::Store(http::Context& c, UploadOp op) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::RemoteAddr(c);
  const std::string catalog = TrimSpace(c.Query("catalog"));
  const std::string action = TrimSpace(c.Query("action"));
  const std::string project = http::GetProjectID(c);
  if (const http::UploadForm* streamed = c.Form()) {
    // The route streams its form: the file part already lies in a temporary file, copied from there in pieces.
    const http::UploadedFile* part = streamed->File("file");
    if (part == nullptr) return http::ResError(c, Errorf("http: no such file"));
    auto file = OpenFile(part->path);
    if (!file) return http::ResError(c, file.error());
    const std::string& sent = part->sent_filename.empty() ? part->filename : part->sent_filename;
    auto out = ((*library_).*op)(c.ctx(), project, user->user_id, addr, catalog, action, **file, sent);
    (void)(*file)->Close();  // read only: nothing to lose on close
    if (!out) return http::ResError(c, out.error());
    return http::ResJSON(c, 200, *out);
  }
  // A body that reached the handler in memory (no streamed form): parsed here, so what is wrong gets named.
  auto form = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!form) return http::ResError(c, form.error());
  auto part = form->File("file");
  if (!part) return http::ResError(c, part.error());
  auto file = MemoryFile((*part)->content);
  auto out = ((*library_).*op)(c.ctx(), project, user->user_id, addr, catalog, action, *file, (*part)->file_name);
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void MediaLibraryAPI::Upload(http::Context& c) { Store(c, &MediaLibrary::Upload); }
void MediaLibraryAPI::UploadLoading(http::Context& c) { Store(c, &MediaLibrary::UploadLoading); }

void MediaLibraryAPI::MkDir(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::RemoteAddr(c);
  MediaLibraryMkDirInput input;
  if (auto st = Bind(c, input); !st) return http::ResError(c, st.error());
  if (auto st = library_->MkDir(c.ctx(), http::GetProjectID(c), user->user_id, addr, input); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MediaLibraryAPI::Change(http::Context& c, MoveOp op) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::RemoteAddr(c);
  MediaLibraryMoveInput input;
  if (auto st = Bind(c, input); !st) return http::ResError(c, st.error());
  if (auto st = ((*library_).*op)(c.ctx(), http::GetProjectID(c), user->user_id, addr, input); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MediaLibraryAPI::Rename(http::Context& c) { Change(c, &MediaLibrary::RenameFile); }
void MediaLibraryAPI::CopyFile(http::Context& c) { Change(c, &MediaLibrary::CopyFile); }
void MediaLibraryAPI::Move(http::Context& c) { Change(c, &MediaLibrary::MoveFile); }

void MediaLibraryAPI::Delete(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::RemoteAddr(c);
  const std::string path = c.Query("path");
  auto complete = TruthWord(c.Query("completeDelete"));
  if (!complete) return http::ResError(c, Errorf("彻底删除字段转布尔值失败"));
  if (auto st = library_->Delete(c.ctx(), http::GetProjectID(c), user->user_id, addr, path, *complete); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::media
