/*
 * Turns HTTP requests for a project's media library into calls on one shared MediaLibrary and
 * sends back its result or its error. Every handler parses the caller first, and a failed step
 * sends one error answer and ends the handler. Upload, folder creation, rename, copy, move and
 * delete also pass through MayChange, which judges the paths about to change before the library is
 * called. Store and Change hold the flow common to several routes and receive the library
 * operation as a member pointer. File uploads arrive either as a streamed form whose parts lie in
 * temporary files or as a body parsed here in memory; UploadChunk accepts only the streamed form.
 */
#include "media/media_library_api.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/form.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

// The truth words of the query parameter; nullopt for any other text.
std::optional<bool> TruthWord(std::string_view s) {
  // An empty text counts as false, so a delete without the parameter reaches the library with
  // complete_delete false. A word outside both lists, such as "yes" or "tRUE", gives nullopt
  // instead of a silent false.
  if (s.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Both failures return before the handler uses the input: a body that is not JSON passes on the
// error of ParseJSON, while JSON with a field of the wrong type has its text wrapped by BodyError.
template <class Input>
Status Bind(http::Context& c, Input& input) {
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return st;
  if (auto st = FromJson(doc, input); !st) return Fail(http::BodyError(st.error().Text()));
  return Ok();
}

}  // namespace

MediaLibraryAPI::MediaLibraryAPI(std::shared_ptr<const auth::Auther> auther,
                                 std::shared_ptr<const MediaLibrary> library, LibraryRights rights)
    : auther_(std::move(auther)), library_(std::move(library)), rights_(std::move(rights)) {}

// Answers Ok for a member whatever the paths are, and for anyone else only if every path lies in
// his own folder. The first refusal is kept in `members` and returned by the later tests, so an
// outsider gets the same error whichever of them stops him. An empty list would pass the path
// test, so callers must name each place they change.
Status MediaLibraryAPI::MayChange(http::Context& c, const auth::TokenUser& caller,
                                  const std::vector<std::string>& paths) const {
  // Without the rights callback every change is refused, members included.
  if (!rights_.allow) return Fail(errs::NoPerm());
  const std::string project = http::GetProjectID(c);
  Status members = rights_.allow(c.ctx(), project, caller, Who::kMembers);
  if (members) return members;
  // Not a member: only his own folder, and only when he is no share-link user (a user deleted since has no row to
  // tell, and keeps the guard's refusal).
  for (const auto& path : paths) {
    // One path outside the own folder is enough to refuse the whole request, so a move from the
    // own folder into a project folder fails here for a non-member.
    if (RecognizeRoot(path).root != LibraryRoot::kOwn) return members;
  }
  // Without this lookup a share-link user cannot be told from an ordinary one, so the refusal
  // stands.
  if (!rights_.share_user) return members;
  // A user deleted since his token was issued has no folder of his own any more.
  if (auto present = rights_.allow(c.ctx(), project, caller, Who::kAnyCaller); !present) return present;
  auto share = rights_.share_user(c.ctx(), project, caller.user_id);
  // A lookup that failed and a caller who is a share-link user end alike; only a successful lookup
  // that says false goes on to Ok.
  if (!share || *share) return members;
  return Ok();
}

// Like the other listings it needs only a parsed caller and does not ask MayChange. The caller's
// id comes from the parsed user, not from a query parameter.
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

// `op` is the library method to run; both upload methods share one signature, so one body serves
// both routes and both ways a form can arrive.
void MediaLibraryAPI::Store(http::Context& c, UploadOp op) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::ClientAddress(c);
  const std::string catalog = TrimSpace(c.Query("catalog"));
  const std::string action = TrimSpace(c.Query("action"));
  const std::string project = http::GetProjectID(c);
  if (op == &MediaLibrary::Upload) {
    // Asked before the form is touched, so a refused upload opens no file and parses no body.
    if (auto st = MayChange(c, *user, {catalog}); !st) return http::ResError(c, st.error());
  }
  if (const http::UploadForm* streamed = c.Form()) {
    // The route streams its form: the file part already lies in a temporary file, copied from there in pieces.
    const http::UploadedFile* part = streamed->File("file");
    if (part == nullptr) return http::ResError(c, Errorf("http: no such file"));
    auto file = OpenFile(part->path);
    if (!file) return http::ResError(c, file.error());
    // The library wants the name as the client sent it; `filename` steps in only when that one is
    // empty.
    const std::string& sent = part->sent_filename.empty() ? part->filename : part->sent_filename;
    auto out = ((*library_).*op)(c.ctx(), project, user->user_id, addr, catalog, action, **file, sent);
    (void)(*file)->Close();  // read only: nothing to lose on close
    // Looked at only after the close, so a failed store closes the temporary file too.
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
  const std::string addr = http::ClientAddress(c);
  MediaLibraryMkDirInput input;
  if (auto st = Bind(c, input); !st) return http::ResError(c, st.error());
  // The rights are judged on the folder to be created, catalog and name joined, and not on the
  // catalog alone.
  if (auto st = MayChange(c, *user, {JoinLibraryPath(TrimSpace(input.catalog), TrimSpace(input.dir_name))}); !st) {
    return http::ResError(c, st.error());
  }
  if (auto st = library_->MkDir(c.ctx(), http::GetProjectID(c), user->user_id, addr, input); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MediaLibraryAPI::Change(http::Context& c, MoveOp op) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::ClientAddress(c);
  MediaLibraryMoveInput input;
  if (auto st = Bind(c, input); !st) return http::ResError(c, st.error());
  // A copy changes only its target folder; a rename and a move change both places.
  std::vector<std::string> changed{input.new_path};
  // For a non-member, copying a project file into his own folder passes the check, because only
  // new_path is judged. Moving the same file is refused, because old_path is added and its root is
  // not kOwn.
  if (op != &MediaLibrary::CopyFile) changed.push_back(input.old_path);
  if (auto st = MayChange(c, *user, changed); !st) return http::ResError(c, st.error());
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
  const std::string addr = http::ClientAddress(c);
  const std::string path = c.Query("path");
  auto complete = TruthWord(c.Query("completeDelete"));
  // This tests whether a word was recognised, not whether it was true: "0" gives an optional
  // holding false, which passes here and reaches the library as false, while "yes" ends in this
  // error.
  if (!complete) return http::ResError(c, Errorf("彻底删除字段转布尔值失败"));
  if (auto st = MayChange(c, *user, {path}); !st) return http::ResError(c, st.error());
  // The last parameter, `internal`, keeps its default of false, so a request cannot reach the
  // users' folder through the project root.
  if (auto st = library_->Delete(c.ctx(), http::GetProjectID(c), user->user_id, addr, path, *complete); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MediaLibraryAPI::UploadCompressFile(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::ClientAddress(c);
  const std::string catalog = TrimSpace(c.Query("catalog"));
  const std::string project = http::GetProjectID(c);
  // Both branches below either return early or overwrite this value, so the test after them sees
  // the library's answer.
  Status st = Ok();
  if (const http::UploadForm* streamed = c.Form()) {
    // The archive lies in a temporary file: a zip is read from it with random access, never loaded whole.
    const http::UploadedFile* part = streamed->File("file");
    if (part == nullptr) return http::ResError(c, Errorf("http: no such file"));
    auto file = OpenFile(part->path);
    if (!file) return http::ResError(c, file.error());
    st = library_->UploadCompressFile(c.ctx(), project, user->user_id, addr, catalog, **file, part->filename,
                                      part->size);
  } else {
    auto form = http::ParseMultipart(c.Header("Content-Type"), c.Body());
    if (!form) return http::ResError(c, form.error());
    auto part = form->File("file");
    if (!part) return http::ResError(c, part.error());
    auto file = MemoryFile((*part)->content);
    // The size goes along as a signed count, as the library takes it; the streamed branch passes
    // the size recorded for the part.
    st = library_->UploadCompressFile(c.ctx(), project, user->user_id, addr, catalog, *file, (*part)->file_name,
                                      static_cast<int64_t>((*part)->content.size()));
  }
  if (!st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void MediaLibraryAPI::DecompressFile(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = http::ClientAddress(c);
  // The library's CompressFile is the unpacking operation, so this call matches the handler in
  // spite of the two names.
  if (auto st = library_->CompressFile(c.ctx(), http::GetProjectID(c), user->user_id, addr,
                                       TrimSpace(c.Query("path")));
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void MediaLibraryAPI::Prepare(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  // Only this handler wraps a failed caller parse, with 400; the others answer with the error as
  // it is.
  if (!user) return http::ResError(c, WrapResponse(user.error(), 400, 400, Json::object(), ""));
  // The three fields of a multipart form (streamed) or of a url-encoded body; a missing field is empty.
  std::string size_text, hash, catalog;
  if (const http::UploadForm* form = c.Form()) {
    size_text = form->Value("fileSize").value_or("");
    hash = form->Value("contentHash").value_or("");
    catalog = form->Value("catalog").value_or("");
  } else {
    auto take = [&](const std::vector<std::pair<std::string, std::string>>& fields) {
      auto get = [&](std::string_view key) {
        // The first match wins: fields catalog=a and catalog=b, in that order, give "a". A key
        // that is not found gives an empty text, as in the streamed case.
        for (const auto& [k, v] : fields) {
          if (k == key) return v;
        }
        return std::string();
      };
      size_text = get("fileSize");
      hash = get("contentHash");
      catalog = get("catalog");
    };
    if (c.Header("Content-Type").find("multipart/") != std::string::npos) {
      // A multipart body that cannot be parsed is not answered with an error here: the three texts
      // stay empty and go on to the library call like missing fields.
      if (auto form = http::ParseMultipart(c.Header("Content-Type"), c.Body())) {
        // Copied into a list of pairs, the shape `take` reads, so both kinds of body use the same
        // lookup.
        std::vector<std::pair<std::string, std::string>> fields(form->values.begin(), form->values.end());
        take(fields);
      }
    } else {
      take(http::ParseQuery(c.Body()));
    }
  }
  const int64_t size = ParseFormInt(size_text);
  log::Info("文件大小: {}, 文件hash: {}", size, hash);
  auto out = library_->VerifyContentHash(c.ctx(), http::GetProjectID(c), user->user_id, catalog, hash, size);
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, out->ToJson());
}

void MediaLibraryAPI::UploadChunk(http::Context& c) {
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const http::UploadForm* form = c.Form();
  // There is no fallback to a body in memory, since the chunk files are handed on by the path of
  // their temporary file.
  if (form == nullptr) {
    log::Error("解析切片错误: 请求体不是multipart表单");
    return http::ResError(c, New400Response(kCodeChunkParse, "解析切片错误"));
  }
  std::map<std::string, std::vector<std::string>> values;
  // Repeated fields are gathered under one key in the order they came, since GetChunkFromValue
  // takes a list of values for each key.
  for (const auto& [k, v] : form->Values()) values[k].push_back(v);
  std::string shown;
  for (const auto& [k, list] : values) {
    // The map sorts the keys, so b=2, a=1, a=3 is logged as map[a:1 a:3 b:2]; the space is left
    // out only before the first pair.
    for (const auto& v : list) shown += fmt::format("{}{}:{}", shown.empty() ? "" : " ", k, v);
  }
  log::Info("FormData: map[{}]", shown);
  MediaLibraryFileChunk chunk;
  chunk.GetChunkFromValue(&values);
  std::map<std::string, std::vector<ChunkUpload>> files;
  // Only path and size are passed on, so the chunk's bytes are not loaded here. Several files
  // under one field keep their order.
  for (const auto& f : form->Files()) files[f.field].push_back(ChunkUpload{f.path, f.size});
  if (auto st = library_->WriteChunk(c.ctx(), http::GetProjectID(c), user->user_id, chunk, &files); !st) {
    // The cause goes to the log only; the client gets a fixed code and text whatever went wrong in
    // the write.
    log::Error("写入切片数据错误: {}", st.error().Text());
    return http::ResError(c, New400Response(kCodeChunkWrite, "写入切片数据错误"));
  }
  // Success is answered with the bare JSON value true, not through ResOK as in the other changes.
  http::ResJSONText(c, 200, "true");
}

}  // namespace core::media
