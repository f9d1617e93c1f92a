// Records of refused API calls, OAuth client applications, projects as the platform keeps them, and uploaded
// chunks of media-library files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;

// Row of table "api_permission": an API call made without the right.
struct APIPermission {
  std::string id;
  std::optional<std::string> remote_addr;
  std::optional<std::string> url;
  std::optional<std::string> method;
  std::optional<std::string> content;
  std::string user_id;
  Ptr<User> user;  // attached
  std::optional<Time> time;
  CORE_ENTITY_ROW(APIPermission)
};

struct APIPermissionSchema {
  std::string id;
  std::string url;
  std::string method;
  std::string content;
  Ptr<UserSchema> user;
  std::string time;  // taken from the form when given
  std::string remote_addr;
  CORE_ENTITY_FORM(APIPermissionSchema, APIPermission)
};

// Row of table "oauth_app": an OAuth client application of a project.
struct OauthApp {
  std::string id;
  std::string name;
  std::optional<std::string> clientid;
  std::optional<std::string> clientsecret;
  std::optional<std::string> domain;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> platform_uri;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(OauthApp)
};

struct OauthAppSchema {
  std::string id;
  std::string name;
  std::string clientid;
  std::string clientsecret;
  std::string domain;
  std::string redirect_uri;
  std::string platform_uri;
  Json i18n_prop;
  CORE_ENTITY_FORM(OauthAppSchema, OauthApp)
};

// Row of table "project", which belongs to the platform's project service; nothing here reads or writes it.
struct Project {
  std::string id;
  std::string name;
  std::string user;
  std::optional<std::string> industry;
  std::optional<std::string> remarks;
  std::optional<Time> create_time;
  std::optional<bool> default_;
  std::optional<bool> status;
  std::optional<std::string> bg_color;
  std::optional<std::string> project_type;
  std::optional<std::string> plan_id;
  std::optional<bool> has_sso;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Project)
};

// A project as the platform's project service describes it; no converter to the row.
struct ProjectSchema {
  std::string id;
  std::string name;
  Json user;
  std::string industry;
  std::optional<bool> status;
  std::string remarks;
  std::string bg_color;
  std::string project_type;
  std::string plan_id;
  std::string create_time;
  std::optional<bool> default_;
  std::string url;
  std::vector<std::string> collections;
  std::optional<bool> has_sso;
  Json i18n_prop;
  CORE_ENTITY_RECORD(ProjectSchema)
};

// Row of table "media_library_file_chunk": one uploaded chunk of a file. The narrow integer columns hold 8 and 32
// bits.
struct MediaLibraryFileChunk {
  std::string id;
  std::optional<std::string> file_hash;
  std::optional<std::string> chunk_name;
  std::optional<std::string> file_name;
  std::optional<std::string> status;
  std::optional<std::string> catalog;
  std::optional<int32_t> chunk_num;
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  std::optional<int64_t> total;
  std::optional<int32_t> index;
  CORE_ENTITY_ROW(MediaLibraryFileChunk)
};

}  // namespace core::entity
