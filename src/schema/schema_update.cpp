// Update (PATCH) and replace (PUT) of a table definition: one sequence with the differences of a whole write.
#include <set>

#include <fmt/format.h>

#include "cache/table.h"
#include "entity/catalog.h"
#include "entity/user.h"
#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "schema/definition_rules.h"
#include "schema/service_util.h"
#include "schema/table_schema_service.h"
#include "schema/tag_check.h"
#include "util/checks.h"
#include "util/value_util.h"

namespace core::schema {
namespace {

using detail::Object;
using detail::Text;

// The columns of "table" that a null member of a PATCH may clear. The id, the creation time and the title are no
// such members (a NULL id would orphan the row, the others are NOT NULL), and names that are no column of the row
// would fail the whole write.
bool Nullable(const std::string& key, const std::optional<std::vector<std::string>>& functions) {
  static const std::set<std::string> kColumns{"schema",    "permission", "function", "catalog",   "creator",
                                               "defaultProperties", "order", "showField", "icon", "draft",
                                               "dataSource", "i18nProp", "languageType"};
  return kColumns.count(key) > 0 || detail::HasFunction(functions, key);
}

bool NonEmptyObject(const Json* v) { return v != nullptr && v->is_object() && !v->empty(); }

// A replace's block as the checks see it: a device block always has settings.network, a computed block tags.
Json CompleteBlock(const Json& doc, const char* name) {
  const bool device = std::string_view(name) == "device";
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_object()) {
    return device ? Json{{"tags", Json::array()}, {"settings", {{"network", Json::object()}}}}
                  : Json{{"tags", Json::array()}};
  }
  Json block = *it;
  if (device && !block.contains("settings")) block["settings"] = {{"network", Json::object()}};
  if (!device && !block.contains("tags")) block["tags"] = Json::array();
  return block;
}

// The computed data points that carry a schedule (a "startTime" document), in list order.
Json ScheduledTags(const Json& computed) {
  Json out = Json::array();
  const Json* tags = detail::List(&computed, "tags");
  if (tags == nullptr) return out;
  for (const auto& t : *tags)
    if (t.is_object() && Object(t, "startTime") != nullptr) out.push_back(t);
  return out;
}

// A data point of a related computing table must not reuse an id or name of this table (or of another related
// table): the computed values of both would land under one key.
Status CheckRelatedTags(const Json& graph, TagSets& sets) {
  for (const char* side : {"parent", "child"}) {
    const Json* list = detail::List(&graph, side);
    if (list == nullptr) continue;
    for (const auto& related : *list) {
      const Json* computed = Object(related, "computed");
      if (computed == nullptr || !detail::True(*computed, "auto")) continue;
      for (bool device_points : {true, false}) {
        const Json* tags = detail::List(device_points ? Object(related, "device") : computed, "tags");
        if (tags == nullptr) continue;
        for (const auto& t : *tags) {
          const std::string id = Text(t, "id");
          const std::string name = Text(t, "name");
          if (sets.computed_ids.count(id)) return Fail(Errorf(fmt::format("计算数据点之间标识[{}]重复", id)));
          if (sets.device_ids.count(id)) return Fail(Errorf(fmt::format("计算数据点与设备数据点标识[{}]重复", id)));
          if (sets.computed_names.count(name)) return Fail(Errorf(fmt::format("数据点之间名称[{}]重复", name)));
          if (sets.device_names.count(name)) {
            return Fail(Errorf(fmt::format("计算数据点与设备数据点名称[{}]重复", name)));
          }
          (device_points ? sets.device_ids : sets.computed_ids).insert(id);
          (device_points ? sets.device_names : sets.computed_names).insert(name);
        }
      }
    }
  }
  return Ok();
}

// A data point that follows the project-wide warning rule keeps no rule of its own.
void ClearGlobalOverrides(Json& doc) {
  auto dev = doc.find("device");
  if (dev == doc.end() || !dev->is_object()) return;
  auto tags = dev->find("tags");
  if (tags == dev->end() || !tags->is_array()) return;
  for (auto& t : *tags) {
    if (!t.is_object()) continue;
    for (const char* key : {"timeoutWarn", "sameValueWarn"}) {
      auto w = t.find(key);
      if (w == t.end() || !w->is_object()) continue;
      auto g = w->find("isGlobal");
      if (g != w->end() && !g->is_null()) *w = Json::object();
    }
  }
}

// The posted document decoded (the first steps of a write): its typed view, what it posted as schema and whether it
// posted a function list, and (for a PATCH) its null members, written after the row. Its references become ids.
struct PostedDefinition {
  entity::TableSchema def;
  Json schema;
  bool function = false;
  Json nulls = Json::object();
};

Result<PostedDefinition> DecodePosted(Json& doc, const std::string& id, bool update) {
  PostedDefinition out;
  // Decode: the typed views must read before anything is looked up.
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot unmarshal " + std::string(doc.type_name()) + " into the table definition"));
  }
  if (auto st = CheckFunctionView(doc); !st) return Fail(st.error());
  entity::TableSchema& def = out.def;
  if (auto st = def.FromJson(doc); !st) return Fail(st.error());
  def.id = id;
  out.schema = doc.value("schema", Json());
  out.function = doc.contains("function") && doc["function"].is_array();

  // Null members, written after the row.
  if (update) {
    for (const auto& [k, v] : doc.items())
      if (v.is_null()) out.nulls[k] = nullptr;
  }
  // References to ids.
  if (auto st = TableSchemaService::AddFormatedList(doc); !st) return Fail(st.error());
  return out;
}

// A title, when posted, is unique in its catalog (a PATCH keeps the stored catalog); the id is no system table's
// and a valid one.
Status CheckTitleAndId(const Ctx& ctx, const TableSchemaStore& store, std::string_view project, const std::string& id,
                       bool update, const std::string& stored_catalog_id, entity::TableSchema& def) {
  if (!def.title.empty()) {
    if (update && !def.catalog && !stored_catalog_id.empty()) {
      def.catalog = std::make_shared<entity::CatalogSchema>();
      def.catalog->id = stored_catalog_id;
    }
    if (auto st = store.CheckTitle(ctx, project, id, def.title, def.catalog.get()); !st) return st;
  }
  if (auto st = detail::RefuseSystemTableID(id); !st) return st;
  if (auto st = store.CheckID(ctx, project, id, id); !st) return st;
  return Ok();
}

// The typed view follows the document's schema, draft and default properties where they are objects.
void SyncDefinitionBlocks(const Json& doc, entity::TableSchema& def) {
  for (auto [key, member] : {std::pair{"schema", &def.schema}, std::pair{"draft", &def.draft},
                             std::pair{"defaultProperties", &def.default_properties}}) {
    if (auto it = doc.find(key); it != doc.end() && it->is_object()) *member = *it;
  }
}

// A PATCH keeps what it does not name: the members it leaves out (or sends null) are the stored definition's.
void FallBackToStored(const entity::TableSchema& old_def, entity::TableSchema& def, Json& doc) {
  auto fall_back = [&](const char* key, Json& member, const Json& old_value) {
    if (!member.is_null() || old_value.is_null()) return;
    member = util::DeepCopy(old_value);
    doc[key] = member;
  };
  fall_back("languageType", def.language_type, old_def.language_type);
  fall_back("schema", def.schema, old_def.schema);
  fall_back("draft", def.draft, old_def.draft);
  fall_back("defaultProperties", def.default_properties, old_def.default_properties);
  if (!def.function && old_def.function) {
    def.function = old_def.function;
    doc["function"] = *old_def.function;
  }
}

// What the device step leaves for the scheduling after the write: whether computed data points are scheduled, the
// computed block written, and whether the request named one.
struct DeviceTagWrite {
  bool has_cron = false;
  Json computed_block = Json::object();
  bool request_computed = false;
};

// A device table's data-point blocks: completed (or, for a PATCH, taken from the stored document where the request
// leaves them out), checked against each other and the related tables, and their show-in-table columns kept in the
// default properties.
Status PrepareDeviceTags(const Ctx& ctx, const TableSchemaStore& store, std::string_view project, const std::string& id,
                         WriteKind kind, const Json& old_doc, Json& doc, DeviceTagWrite& out) {
  const bool update = kind == WriteKind::kUpdate;
  const Json request_device_tags = detail::List(Object(doc, "device"), "tags") ? doc["device"]["tags"] : Json();
  const Json request_computed_tags = detail::List(Object(doc, "computed"), "tags") ? doc["computed"]["tags"] : Json();
  Json device_block;
  if (update) {
    auto choose = [&](const char* name) {
      const Json* posted = doc.contains(name) ? &doc[name] : nullptr;
      if (NonEmptyObject(posted)) return *posted;
      if (const Json* old = Object(old_doc, name)) return *old;
      return posted != nullptr ? *posted : Json();
    };
    out.request_computed = NonEmptyObject(doc.contains("computed") ? &doc["computed"] : nullptr);
    device_block = choose("device");
    out.computed_block = choose("computed");
  } else {
    out.request_computed = true;
    device_block = CompleteBlock(doc, "device");
    out.computed_block = CompleteBlock(doc, "computed");
  }
  TagSets sets;
  auto cron = CheckTags(device_block.is_null() ? nullptr : &device_block,
                        out.computed_block.is_null() ? nullptr : &out.computed_block, sets);
  if (!cron) return Fail(cron.error());
  out.has_cron = *cron;
  if (out.has_cron) {
    doc["device"] = device_block;
    doc["computed"] = out.computed_block;
  }
  auto graph = store.GetTableRelationsByDBTag(ctx, project, id);
  if (!graph) return Fail(graph.error());
  if (auto st = CheckRelatedTags(*graph, sets); !st) return st;
  const Json old_device_tags = detail::List(Object(old_doc, "device"), "tags") ? old_doc["device"]["tags"] : Json();
  const Json old_computed_tags =
      detail::List(Object(old_doc, "computed"), "tags") ? old_doc["computed"]["tags"] : Json();
  Json& defaults = doc["defaultProperties"];
  SyncShowInTableColumns(request_device_tags, request_computed_tags, old_device_tags, old_computed_tags, defaults,
                         kind);
  if (defaults.is_null()) doc.erase("defaultProperties");
  return Ok();
}

}  // namespace

void TableSchemaService::DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const {
  if (!deps_.caches || !deps_.redis) return;
  (void)cache::table::TriggerDelete(ctx, *deps_.caches, *deps_.redis, std::string(project), id);
}

Status TableSchemaService::Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                  const std::string& request_type, const std::string& id, const std::string& user_id,
                                  Json doc) const {
  return Write(ctx, project, remote_addr, request_type, id, user_id, std::move(doc), WriteKind::kUpdate);
}

Status TableSchemaService::Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                   const std::string& request_type, const std::string& id,
                                   const std::string& user_id, Json doc) const {
  return Write(ctx, project, remote_addr, request_type, id, user_id, std::move(doc), WriteKind::kReplace);
}

Status TableSchemaService::Write(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                 const std::string& request_type, const std::string& id, const std::string& user_id,
                                 Json doc, WriteKind kind) const {
  const bool update = kind == WriteKind::kUpdate;
  auto posted = DecodePosted(doc, id, update);
  if (!posted) return Fail(posted.error());
  entity::TableSchema& def = posted->def;
  const Json& posted_schema = posted->schema;
  const bool posted_function = posted->function;
  Json& nulls = posted->nulls;

  // The stored definition, as a row and as a document.
  auto stored = deps_.store->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  // A change of a definition that is not there would write links, relations and tables for nothing; only the
  // services (a restore writes definitions back whole) may write under an id that has no row yet.
  if (stored->id.empty() && request_type != kRequestTypeService) {
    return Fail(WithKind(New400ErrResponse(kCodeTableMissing, Json{{"id", id}}, fmt::format("表ID {} 不存在", id)),
                         ErrorKind::kNotFound));
  }
  entity::TableSchema old_def;
  if (auto st = old_def.FromEntity(*stored); !st) return st;
  auto old_doc = deps_.store->GetDynamic(ctx, project, id, old_def);
  if (!old_doc) return Fail(old_doc.error());
  if (auto st = ShapeDefinition(*old_doc, nullptr); !st) return st;
  if (!old_doc->is_object()) *old_doc = Json::object();

  // Title and id.
  if (auto st = CheckTitleAndId(ctx, *deps_.store, project, id, update, stored->catalog_id, def); !st) return st;

  // The cached copy goes before the write; once the row is committed it goes again whatever happens next.
  DropCache(ctx, project, id);

  // Fallbacks: a PATCH keeps what it does not name.
  if (update) FallBackToStored(old_def, def, doc);
  const Json null_members = nulls;
  for (const auto& [k, _] : null_members.items())
    if (!Nullable(k, def.function)) nulls.erase(k);

  // Languages of the translated copies.
  std::vector<std::string> languages;
  if (detail::True(def.language_type, "checked")) {
    languages = util::InterfaceListToStringList(def.language_type.value("languages", Json()));
  }

  // Device tables.
  DeviceTagWrite device;
  if (detail::HasFunction(def.function, "device")) {
    if (auto st = PrepareDeviceTags(ctx, *deps_.store, project, id, kind, *old_doc, doc, device); !st) return st;
  }
  SyncDefinitionBlocks(doc, def);

  bool committed = false;
  // The drop of the committed write runs however the later steps end.
  detail::ScopeGuard drop_again([&] {
    if (committed) DropCache(ctx, project, def.id);
  });
  try {
    // Row type of "table".
    if (auto st = deps_.store->ChangeTableStructStruct(ctx, project, def); !st) {
      return Fail(Wrap400Err(st.error(), kCodeDefinitionTable));
    }
    // Data points that follow the global rules.
    ClearGlobalOverrides(doc);
    // Default properties into schema and draft, then the property rules.
    MergeDefaultProperties(doc, old_def.default_properties, kind);
    if (auto st = FormatSchemaProperties(doc, languages, kind); !st) return st;
    SyncDefinitionBlocks(doc, def);
    // The row and the relations.
    const PageIds pages = DashboardIdsOf(doc);
    // A whole write keys its row by the id: a row without its key would be inserted as a new definition.
    if (!update) doc["id"] = id;
    auto row = deps_.store->GetTableStruct(project, doc, def);
    if (!row) return Fail(Wrap400Err(row.error(), kCodeWriteRow));
    auto relations = TableSchemaStore::GetTableRelations(def);
    // One transaction: the row, its links and relations, then the nulls.
    auto item = row->Item();
    Status stored_st = update ? deps_.store->UpdateWrap(ctx, project, id, &item, def, nulls, pages, relations)
                              : deps_.store->ReplaceWrap(ctx, project, id, &item, def, pages, relations);
    if (!stored_st) return stored_st;
    committed = true;
    // Scheduled computed data points.
    if (device.has_cron) {
      const Json before = ScheduledTags(old_doc->value("computed", Json()));
      const Json after = device.request_computed ? ScheduledTags(device.computed_block) : Json::array();
      auto same = util::IsEqualObject(before, after);
      if (!same) return Fail(same.error());
      if (!*same) Publish(ctx, {"cronTask", std::string(project), "all"}, "");
    }
    // Lookup references.
    if (auto st = SendSearchRelateChange(ctx, project, id, posted_schema, old_def.schema); !st) return st;
    // Data table and table_record.
    if (auto st = deps_.store->ChangeTableStruct(ctx, project, def.id, def); !st) {
      return Fail(Wrap400Err(st.error(), kCodeDataTable));
    }
    if (update || posted_function) {
      if (auto st = deps_.store->ChangeTableRecordStruct(ctx, project, "table_record", def); !st) {
        return Fail(Wrap400Err(st.error(), kCodeRecordTable));
      }
    }
  } catch (const std::exception& e) {
    // A run-time row type that cannot be built or filled must not take the request down with it.
    return Fail(Wrap400Err(Errorf(e.what()), kRowTypeFault));
  }
  // The stored row answered under an id written otherwise (or none): its role keys follow the new id.
  if (stored->id != def.id) {
    auto roles = RolesHolding(ctx, project, stored->id);
    if (!roles) return Fail(roles.error());
    if (auto st = RewriteRoleKeys(ctx, project, *roles, stored->id, &def.id); !st) return st;
  }
  // The change log.
  if (request_type != kRequestTypeService) {
    entity::TableSchema before;
    if (auto st = before.FromEntity(*stored); !st) return st;
    WriteTableLog(ctx, project, request_type, remote_addr, user_id, "表修改", "表修改", id, def.ToJson(),
                  before.ToJson(), def.title.empty() ? stored->title : def.title);
  }
  return Ok();
}

}  // namespace core::schema
