/*
 * Turns each SVG request into one call on the shared SVG object and its Result or Status into the
 * reply. The listing handlers all end in AnswerList, while uploads and deletions answer the error
 * or a plain OK. Path checks and file work happen in SVG, so the handlers only gather parameters.
 */
#include "media/svg_api.h"

#include "frame/http/form.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

void AnswerList(http::Context& c, const Result<std::vector<std::string>>& list) {
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, Json(*list));
}

}  // namespace

SVGAPI::SVGAPI(std::shared_ptr<SVG> svg_bll) : svg_bll_(std::move(svg_bll)) {}

void SVGAPI::Category(http::Context& c) { AnswerList(c, svg_bll_->Category(c.ctx())); }

void SVGAPI::CategoryFiles(http::Context& c) { AnswerList(c, svg_bll_->CategoryFiles(c.ctx(), c.Param("category"))); }

void SVGAPI::CategoryProject(http::Context& c) {
  AnswerList(c, svg_bll_->CategoryProject(c.ctx(), http::GetProjectID(c)));
}

void SVGAPI::CategoryProjectFiles(http::Context& c) {
  AnswerList(c, svg_bll_->CategoryProjectFiles(c.ctx(), http::GetProjectID(c), c.Param("category")));
}

void SVGAPI::Upload(http::Context& c) {
  // A category of blanks becomes empty here, which SVG::Upload refuses with its own error before
  // it builds a path.
  std::string category = TrimSpace(c.Param("category"));
  std::string project = http::GetProjectID(c);
  if (const http::UploadForm* streamed = c.Form()) {
    // The route streams its form: the file part already lies whole in a temporary file of the upload folder.
    const http::UploadedFile* part = streamed->File("file");
    if (part == nullptr) return http::ResError(c, Errorf("http: no such file"));
    auto file = OpenFile(part->path);
    if (!file) return http::ResError(c, file.error());
    // The name's ending picks the handling in SVG::Upload ("a.SVG" is stored as one image, "a.zip"
    // is unpacked), and the size is what the zip reader is given.
    SVGUpload info{part->sent_filename.empty() ? part->filename : part->sent_filename, part->size};
    // SVG::Upload closes the file on success and on failure, so no close follows here.
    if (auto st = svg_bll_->Upload(c.ctx(), project, category, **file, info); !st) {
      return http::ResError(c, st.error());
    }
    return http::ResOK(c);
  }
  // A body that reached the handler in memory (no streamed form): parsed here, so what is wrong gets named.
  auto form = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!form) return http::ResError(c, form.error());
  auto part = form->File("file");
  if (!part) return http::ResError(c, part.error());
  auto file = MemoryFile((*part)->content);
  SVGUpload info{(*part)->file_name, static_cast<int64_t>((*part)->content.size())};
  if (auto st = svg_bll_->Upload(c.ctx(), project, category, *file, info); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void SVGAPI::DeleteProjectFile(http::Context& c) {
  std::string category = TrimSpace(c.Param("category"));
  // The query value "file" is compared with whole file contents. Of several identical files one
  // goes per request, and a text matching none in an existing category still answers OK.
  if (auto st = svg_bll_->DeleteProjectFile(c.ctx(), http::GetProjectID(c), category, c.Query("file")); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::media
