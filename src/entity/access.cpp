/*
 * Maps four kinds of access and upload records to their tables and, where they have an API form,
 * to JSON. For refused calls and OAuth applications a column table, a key table and a converter
 * work together, so a form can become a row and a row a form. Projects have a row and a form with
 * no converter between them, and file chunks have a row alone. The builders are private to this
 * file and reach the types through the macro lines at its end.
 */
#include "entity/access.h"

#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<APIPermission> ApiColumns() {
  using R = APIPermission;
  RowTable<R> t("api_permission");
  // The column "user" holds user_id, the plain id; the attached user object goes by the same name
  // but is filled separately and has no column of its own. The descending index on time suits
  // reads that want the latest calls first.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "接口越权调用唯一标识")
      .Col(&R::remote_addr, "remoteAddr", Text(), "ip")
      .Col(&R::url, "url", Text(), "接口路径")
      .Col(&R::method, "method", Text(), "请求方法")
      .Col(&R::content, "content", Text(), "操作内容")
      .Col(&R::user_id, "user", Text(24).Index("idx_user"), "用户ID", "userID")
      .Attached(&R::user, "user")
      .Col(&R::time, "time", TimeCol().NotNull().CreateTime().Index("idx_time", Order::kDesc), "创建时间");
  return t;
}

JsonTable<APIPermissionSchema> ApiJson() {
  using S = APIPermissionSchema;
  JsonTable<S> t("APIPermissionSchema");
  t("id", &S::id)("url", &S::url)("method", &S::method)("content", &S::content)("user", &S::user)(
      "time", &S::time)("remoteAddr", &S::remote_addr);
  return t;
}

const Converter<APIPermissionSchema, APIPermission>& ApiConv() {
  using S = APIPermissionSchema;
  using R = APIPermission;
  // The converter is built on the first call and shared by all later ones. The language runs this
  // initialisation once even when threads arrive together, and the returned reference stays valid
  // until the program shuts down. The inner c is a separate local that the lambda returns.
  static const Converter<S, R> c = [] {
    Converter<S, R> c("apiPermissionSchema", "apimermission");
    // Ref ties one form member to two row members, the stored id and the attached user. Since
    // access.h only forward-declares the user types, this file includes entity/user.h for their
    // definitions.
    c.Copied(&S::id, &R::id)
        .Optional(&S::remote_addr, &R::remote_addr)
        .Optional(&S::url, &R::url)
        .Optional(&S::method, &R::method)
        .Optional(&S::content, &R::content)
        .TimeText(&S::time, &R::time, "{}")
        .Ref(&S::user, &R::user_id, &R::user, "user", RefMode::kIdOnly);
    return c;
  }();
  return c;
}

RowTable<OauthApp> OauthColumns() {
  using R = OauthApp;
  RowTable<R> t("oauth_app");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), " Oauth应用唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "Oauth应用名称")
      .Col(&R::clientid, "clientid", Text(), "客户端id")
      .Col(&R::clientsecret, "clientsecret", Text(), "客户端密钥")
      .Col(&R::domain, "domain", Text(), "户回调接⼝的url的前缀")
      .Col(&R::redirect_uri, "redirect_uri", Text(), "回调接⼝")
      .Col(&R::platform_uri, "platform_uri", Text(), "平台地址")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<OauthAppSchema> OauthJson() {
  using S = OauthAppSchema;
  JsonTable<S> t("OauthAppSchema");
  t("id", &S::id)("name", &S::name)("clientid", &S::clientid)("clientsecret", &S::clientsecret)(
      "domain", &S::domain)("redirect_uri", &S::redirect_uri)("platform_uri", &S::platform_uri)(
      "i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<OauthAppSchema, OauthApp>& OauthConv() {
  using S = OauthAppSchema;
  using R = OauthApp;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("oauthAppSchema", "oauthApp");
    // Copied pairs members that are plain strings on both sides, while Optional pairs a plain form
    // string with a nullable column. A new nullable text field therefore belongs with the Optional
    // steps.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Optional(&S::clientid, &R::clientid)
        .Optional(&S::clientsecret, &R::clientsecret)
        .Optional(&S::domain, &R::domain)
        .Optional(&S::redirect_uri, &R::redirect_uri)
        .Optional(&S::platform_uri, &R::platform_uri)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

RowTable<Project> ProjectColumns() {
  using R = Project;
  RowTable<R> t("project");
  // name and user give the same index name and ask for no uniqueness, so this layout does not stop
  // one user from having two projects of the same name. The member default_ has its underscore
  // because default is a C++ keyword; the column keeps the bare word.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "项目唯一标识")
      .Col(&R::name, "name", Text(100).NotNull().Index("idx_name_user"), "项目名称")
      .Col(&R::user, "user", Text(24).NotNull().Index("idx_name_user"), "用户标识")
      .Col(&R::industry, "industry", Text(), "行业")
      .Col(&R::remarks, "remarks", Text(), "备注")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "模型创建时间")
      .Col(&R::default_, "default", Boolean(), "状态")
      .Col(&R::status, "status", Boolean(), "状态")
      .Col(&R::bg_color, "bgColor", Text(), "")
      .Col(&R::project_type, "projectType", Text(), "")
      .Col(&R::plan_id, "planId", Text(), "方案id")
      .Col(&R::has_sso, "hasSSO", Boolean(), "是否可免密登录")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<ProjectSchema> ProjectJson() {
  using S = ProjectSchema;
  JsonTable<S> t("ProjectSchema");
  // The form does not line up with the row: user is an object here but an id there, and url and
  // collections have no column at all.
  t("id", &S::id)("name", &S::name)("user", &S::user, kObj)("industry", &S::industry)("status", &S::status)(
      "remarks", &S::remarks)("bgColor", &S::bg_color)("projectType", &S::project_type)("planId", &S::plan_id)(
      "createTime", &S::create_time)("default", &S::default_)("url", &S::url)("collections", &S::collections)(
      "hasSSO", &S::has_sso)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

RowTable<MediaLibraryFileChunk> ChunkColumns() {
  using R = MediaLibraryFileChunk;
  RowTable<R> t("media_library_file_chunk");
  // The struct holds file_hash, chunk_num, start, end, total and index as optionals, yet their
  // columns are NOT NULL, so code that stores a chunk has to set all six. Positions and sizes are
  // int64_t in the row: an offset of 3,000,000,000 fits there but would overflow the int32_t used
  // for the two chunk numbers.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "文件切片唯一标识")
      .Col(&R::file_hash, "file_hash", Text(64).NotNull(), "文件MD5", "fileHash")
      .Col(&R::chunk_name, "chunk_name", Text(256), "切片名称", "chunkName")
      .Col(&R::file_name, "file_name", Text(256), "文件名称", "fileName")
      .Col(&R::status, "status", Text(16), "上传状态")
      .Col(&R::catalog, "catalog", Text(128), "指定上传路径")
      // 32 bits like `index`: a one-byte column stopped every file of more than 127 chunks from completing.
      .Col(&R::chunk_num, "chunk_num", Integer(32).NotNull(), "切片编号", "chunkNum")
      .Col(&R::start, "start", Integer().NotNull(), "起始位置")
      .Col(&R::end, "end", Integer().NotNull(), "结束为止")
      .Col(&R::total, "total", Integer().NotNull(), "文件大小")
      .Col(&R::index, "index", Integer(32).NotNull(), "切片索引");
  return t;
}

}  // namespace

// Each table name stands both here and in its column builder, so a rename has to change the two
// together.
CORE_ENTITY_ROW_IMPL(APIPermission, "api_permission", ApiColumns)
CORE_ENTITY_FORM_IMPL(APIPermissionSchema, APIPermission, ApiConv, ApiJson)
CORE_ENTITY_ROW_IMPL(OauthApp, "oauth_app", OauthColumns)
CORE_ENTITY_FORM_IMPL(OauthAppSchema, OauthApp, OauthConv, OauthJson)
CORE_ENTITY_ROW_IMPL(Project, "project", ProjectColumns)
CORE_ENTITY_RECORD_IMPL(ProjectSchema, ProjectJson)
CORE_ENTITY_ROW_IMPL(MediaLibraryFileChunk, "media_library_file_chunk", ChunkColumns)

}  // namespace core::entity
