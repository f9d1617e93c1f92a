/*
 * Turns a table definition into the column lists that RowType::Build makes into a row type. Each
 * public form collects its dynamic columns first, from the schema properties or from the function
 * list, then appends the fixed ones, and hands the list to Build, which does the checking: no form
 * looks for name clashes itself. Columns that also exist in an entity's SQL model take their SQL
 * definition from there through UseFixed, so that a table gets the same column whichever form
 * creates it. The only state kept between calls is the two entity models, built once and then
 * read.
 */
#include "schema/row_forms.h"

namespace core::schema {
namespace {

// The pointer aims into `doc`, so it is valid only while that document lives unchanged. Null
// covers both a missing key and a `doc` that is no object, which lets callers chain lookups
// without checking first.
const Json* Member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

bool IsText(const Json* v, const char* text) { return v != nullptr && v->is_string() && v->get<std::string>() == text; }

// The SQL column of a fixed row form, with the single-column indexes it has there.
void UseFixed(RowColumn& c, const sql::TableModel& model, bool with_indexes = true) {
  // A column the model does not have stays without `fixed`, and SqlColumn then derives its
  // definition from the RowColumn's own flags.
  const sql::Column* col = model.Find(c.column);
  if (col == nullptr) return;
  // Once `fixed` is set, SqlColumn returns it as it stands: the comment, primary, unique and index
  // flags of `c` no longer reach the SQL model. Whoever wants another comment must change
  // `fixed->comment` after this call.
  c.fixed = *col;
  if (!with_indexes) return;
  // Only indexes on this one column are taken. An index over several columns belongs to no single
  // RowColumn and is not carried over.
  for (const auto& ix : model.indexes) {
    if (ix.columns.size() == 1 && ix.columns[0].name == c.column) c.fixed_indexes.push_back(ix);
  }
}

const sql::TableModel& TableRowModel() {
  static const sql::TableModel m = entity::Table::Model();
  return m;
}
const sql::TableModel& RecordRowModel() {
  static const sql::TableModel m = entity::TableRecord::Model();
  return m;
}

RowColumn TextColumn(std::string field, std::string json_key, bool omit, std::string column, std::string comment) {
  RowColumn c;
  c.field = std::move(field);
  c.kind = ValueKind::kText;
  c.json_key = std::move(json_key);
  c.omit_empty = omit;
  c.column = std::move(column);
  c.sql = SqlType::kString;
  c.comment = std::move(comment);
  return c;
}

RowColumn DataIdColumn() {
  RowColumn c = TextColumn("ID", "id", false, "id", "唯一标识");
  c.primary = c.not_null = c.unique = true;
  return c;
}

RowColumn TimeColumn(std::string field, std::string key, std::string comment, bool auto_create, bool omit) {
  RowColumn c;
  c.field = std::move(field);
  c.kind = ValueKind::kTime;
  // `key` serves twice, so it is copied here and moved only into `column` below. Callers whose SQL
  // name differs from the JSON key overwrite `column` afterwards.
  c.json_key = key;
  c.omit_empty = omit;
  c.column = std::move(key);
  c.sql = SqlType::kTime;
  c.comment = std::move(comment);
  c.auto_create = auto_create;
  return c;
}

// A record's creation time, which leads the index of the records' default order.
RowColumn CreationTimeColumn(bool omit) {
  RowColumn c = TimeColumn("CREATETIME_DEFAULT", "createTime_default", "创建时间", true, omit);
  // The index also names "id", so a form that uses this column must hold an id column too; both
  // data forms that do so add one.
  c.composite.push_back(RecordOrderIndex());
  return c;
}

// The function column of a function entry; the entry "id" is the primary key.
RowColumn FunctionColumn(const std::string& f, bool record) {
  if (f == "id") {
    RowColumn c = TextColumn("ID", "id", false, "id", "id");
    c.primary = c.not_null = c.unique = true;
    // One column definition for every id, whichever form creates the table first.
    UseFixed(c, record ? RecordRowModel() : TableRowModel());
    // Set on the fixed copy, since SqlColumn ignores the comment of `c` once `fixed` is there.
    if (c.fixed) c.fixed->comment = "id";
    return c;
  }
  // The function name is JSON key, SQL column and comment at once; only the field name is changed.
  // A function "read-only" gives field "READONLY" and column "read-only".
  return TextColumn(FieldName(f), f, true, f, f);
}

// The property columns of one definition, with "id" held apart because each form treats it
// differently. The two flags tell that a property already gave that column, so the form must not
// add its fixed twin.
struct PropertyWalk {
  std::vector<RowColumn> columns;
  std::optional<RowColumn> id_property;
  bool creator = false;
  bool connect_time = false;
};

PropertyWalk WalkProperties(const entity::TableSchema& def) {
  PropertyWalk w;
  const Json* props = Properties(def);
  if (props == nullptr) return w;
  for (const auto& [key, prop] : props->items()) {
    auto c = PropertyColumn(key, prop);
    // The flags below are set only after this test: a "creator" property that yields no column
    // leaves `creator` false, and the fixed creator column is added as usual.
    if (!c) continue;
    if (key == "creator") w.creator = true;
    if (key == "connectTime") w.connect_time = true;
    if (key == "id") {
      w.id_property = std::move(*c);
      continue;
    }
    w.columns.push_back(std::move(*c));
  }
  return w;
}

// Keeps the kind and SQL type the property gave and adds the key constraints. The id is written
// even when empty, so a document always shows its key.
RowColumn IdPropertyAsKey(RowColumn c) {
  c.json_key = "id";
  c.omit_empty = false;
  c.primary = c.not_null = c.unique = true;
  return c;
}

}  // namespace

const Json* Properties(const entity::TableSchema& def) {
  const Json* p = Member(def.schema, "properties");
  return p != nullptr && p->is_object() ? p : nullptr;
}

const std::vector<std::string>& Functions(const entity::TableSchema& def) {
  static const std::vector<std::string> kNone;
  return def.function ? *def.function : kNone;
}

std::optional<RowColumn> PropertyColumn(const std::string& key, const Json& property) {
  if (!property.is_object()) return std::nullopt;
  const Json* type = Member(property, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  // For a text property the first of dbType, format and createForm that is present decides alone.
  // With {"type":"string","dbType":"bytes","format":"date"} the column is bytes, and the format is
  // never read.
  const Json* db_type = Member(property, "dbType");
  RowColumn c;
  c.field = FieldName(key);
  c.json_key = key;
  c.omit_empty = true;
  c.column = key;
  if (const Json* title = Member(property, "title"); title != nullptr && title->is_string()) c.comment = *title;
  // Arrays and objects are kept as text: a value for such a column must be a JSON string, since
  // StoredValue refuses other kinds for kText.
  if (t == "array" || t == "object") {
    c.kind = ValueKind::kText;
    c.sql = SqlType::kString;
  } else if (t == "boolean") {
    c.kind = ValueKind::kBool;
    c.sql = SqlType::kBool;
  } else if (t == "number") {
    // A number is a 64-bit integer unless dbType is exactly "Double"; without a dbType it is an
    // integer too.
    bool dbl = IsText(db_type, "Double");
    c.kind = dbl ? ValueKind::kReal : ValueKind::kInt;
    c.sql = dbl ? SqlType::kFloat : SqlType::kInt;
  } else if (t == "string") {
    if (db_type != nullptr && db_type->is_string()) {
      if (db_type->get<std::string>() != "bytes") return std::nullopt;
      c.kind = ValueKind::kBytes;
      c.sql = SqlType::kBytes;
    } else if (const Json* format = Member(property, "format"); format != nullptr) {
      if (!(IsText(format, "date") || IsText(format, "time") || IsText(format, "datetime") ||
            IsText(format, "custom"))) {
        return std::nullopt;
      }
      // An optional time answers null when nothing is stored, where a plain kTime answers the zero
      // time.
      c.kind = ValueKind::kOptTime;
      c.sql = SqlType::kTime;
    } else if (const Json* create = Member(property, "createForm"); create != nullptr) {
      if (!IsText(create, "autoCreate")) return std::nullopt;
      c.kind = ValueKind::kOptTime;
      c.sql = SqlType::kTime;
      c.auto_create = true;
    } else {
      c.kind = ValueKind::kText;
      c.sql = SqlType::kString;
    }
  } else {
    return std::nullopt;
  }
  return c;
}

Result<RowTypePtr> TableDataMigrationForm(const entity::TableSchema& def) {
  PropertyWalk w = WalkProperties(def);
  auto cols = std::move(w.columns);
  // The id property found by the walk is dropped here, so the key is text whatever type the schema
  // gives "id".
  cols.push_back(DataIdColumn());
  // The flags know only the exact keys. A property "Creator" does not set `creator`, yet its field
  // name is also "CREATOR", so Build fails with a duplicate field.
  if (!w.creator) cols.push_back(TextColumn("CREATOR", "creator", true, "creator", "创建者"));
  if (!w.connect_time) cols.push_back(TimeColumn("CONNECTTIME", "connectTime", "通信时间", false, false));
  cols.push_back(CreationTimeColumn(false));
  return RowType::Build(std::move(cols), def.id);
}

Result<RowTypePtr> TableDataReadForm(const entity::TableSchema& def) {
  PropertyWalk w = WalkProperties(def);
  auto cols = std::move(w.columns);
  // Clears omit_empty so that 0 and false show up in the documents instead of vanishing as empty
  // values. It runs before the fixed columns are added and so touches property columns only.
  for (auto& c : cols) {
    if (c.kind == ValueKind::kInt || c.kind == ValueKind::kReal || c.kind == ValueKind::kBool) c.omit_empty = false;
  }
  if (w.id_property) {
    cols.push_back(IdPropertyAsKey(std::move(*w.id_property)));
  } else {
    cols.push_back(DataIdColumn());
  }
  if (!w.creator) cols.push_back(TextColumn("CREATOR", "creator", true, "creator", "创建者"));
  if (!w.connect_time) cols.push_back(TimeColumn("CONNECTTIME", "connectTime", "通信时间", false, false));
  cols.push_back(CreationTimeColumn(true));
  return RowType::Build(std::move(cols), def.id);
}

Result<RowTypePtr> TableDataConfigForm(const entity::TableSchema& def) {
  PropertyWalk w = WalkProperties(def);
  auto cols = std::move(w.columns);
  if (w.id_property) {
    cols.push_back(IdPropertyAsKey(std::move(*w.id_property)));
  } else {
    cols.push_back(DataIdColumn());
  }
  return RowType::Build(std::move(cols), def.id);
}

Result<RowTypePtr> TableRecordForm(const entity::TableSchema& def, RecordForm form, const Json* map) {
  std::vector<RowColumn> cols;
  bool has_id = false;
  for (const auto& f : Functions(def)) {
    // The write form without a map takes no function at all. This test comes before `has_id` is
    // set: a function "id" that the map lacks is skipped, and the fixed id is added below instead.
    if (form == RecordForm::kWrite && (map == nullptr || !map->is_object() || !map->contains(f))) continue;
    if (f == "id") has_id = true;
    cols.push_back(FunctionColumn(f, true));
  }
  if (!has_id) {
    RowColumn id = TextColumn("ID", "id", false, "id", "唯一标识");
    id.primary = id.not_null = id.unique = true;
    UseFixed(id, RecordRowModel());
    cols.push_back(std::move(id));
  }
  if (form == RecordForm::kAuditedMigration) {
    cols.push_back(TextColumn("CREATOR", "creator", true, "creator", "创建者"));
    // The other three have no JSON key of their own: the field name serves.
    cols.push_back(TextColumn("MODIFYUSER", "MODIFYUSER", false, "modifyUser", "修改者"));
    RowColumn modified = TimeColumn("MODIFYTIME", "MODIFYTIME", "修改时间", false, false);
    modified.column = "modifyTime";
    modified.auto_update = true;
    cols.push_back(std::move(modified));
    RowColumn created = TimeColumn("CREATETIME", "CREATETIME", "创建时间", true, false);
    created.column = "createTime";
    cols.push_back(std::move(created));
  }
  // The two migration forms declare no index on tableInfo and tableData. Passing the same flag to
  // UseFixed matters, because with `fixed` set Build reads `fixed_indexes` and not `index`.
  bool indexed = form != RecordForm::kMigration && form != RecordForm::kAuditedMigration;
  bool omit = form != RecordForm::kWrite;
  for (auto [field, key, comment] : {std::tuple{"TABLEINFO", "tableInfo", "关联表"},
                                     std::tuple{"TABLEDATA", "tableData", "关联资产"}}) {
    if (form == RecordForm::kWrite) {
      const Json* v = map != nullptr ? Member(*map, key) : nullptr;
      // A key that is absent or no text gives no column, so a write leaves that column alone.
      if (v == nullptr || !v->is_string()) continue;
    }
    RowColumn c = TextColumn(field, key, omit, key, comment);
    c.index = indexed;
    UseFixed(c, RecordRowModel(), indexed);
    if (c.fixed) c.fixed->comment = comment;
    cols.push_back(std::move(c));
  }
  return RowType::Build(std::move(cols), "table_record");
}

Result<RowTypePtr> TableDefForm(const entity::TableSchema& def, DefForm form, const Json* map) {
  const bool write = form == DefForm::kWrite || form == DefForm::kRecordWrite;
  const Json empty = Json::object();
  // `m` is always an object, which lets the lookups below run without null checks; a missing map
  // acts like an empty one.
  const Json& m = (map != nullptr && map->is_object()) ? *map : empty;
  std::vector<RowColumn> cols;
  bool has_id = false;
  for (const auto& f : Functions(def)) {
    if (f == "id") {
      // Set even when the map has no id, unlike in TableRecordForm: no fixed id steps in, and the
      // kNone kind below makes Build refuse the type.
      has_id = true;
      RowColumn c = FunctionColumn(f, false);
      // A write form without an id in the map has no kind for it: the build fails.
      if (write && !m.contains("id")) c.kind = ValueKind::kNone;
      cols.push_back(std::move(c));
      continue;
    }
    if (write && !m.contains(f)) continue;
    cols.push_back(FunctionColumn(f, false));
  }
  // Called in the order the columns shall have. Function columns are already in the list, so a
  // function such as "title" clashes with the fixed field "TITLE" and Build fails.
  auto fixed = [&](RowColumn c) {
    UseFixed(c, TableRowModel());
    cols.push_back(std::move(c));
  };
  RowColumn function = TextColumn("FUNCTION", "function", false, "function", "功能");
  // With a function list present, the write form encodes the value to JSON text before storing; as
  // kText, StoredValue would refuse an array.
  if (write && def.function) function.kind = ValueKind::kRawJson;
  fixed(std::move(function));
  if (!has_id) {
    RowColumn id = TextColumn("ID", "id", false, "id", "唯一标识");
    id.primary = id.not_null = id.unique = true;
    fixed(std::move(id));
  }
  fixed(TextColumn("CREATOR", "creator", true, "creator", "创建者"));
  fixed(TextColumn("CATALOG", "catalog", false, "catalog", "所属目录"));
  fixed(TextColumn("TITLE", "title", false, "title", "标题"));
  fixed(TextColumn("SHOWFIELD", "showField", false, "showField", "显示字段"));
  fixed(TextColumn("ICON", "icon", false, "icon", "图标"));
  auto json_map = [&](const char* field, const char* key, const char* comment) {
    RowColumn c = TextColumn(field, key, false, key, comment);
    // A map column takes objects only and stores them as JSON text, which ColumnJson parses again
    // on reading.
    c.kind = ValueKind::kJsonMap;
    fixed(std::move(c));
  };
  json_map("SCHEMA", "schema", "字段配置");
  json_map("DRAFT", "draft", "draft");
  if (form != DefForm::kRecordWrite) {
    json_map("I18NPROP", "i18nProp", "i18nProp");
    json_map("LANGUAGETYPE", "languageType", "languageType");
  }
  json_map("PERMISSION", "permission", "权限配置");
  json_map("DEFAULTPROPERTIES", "defaultProperties", "内置字段配置");
  RowColumn order;
  order.field = "ORDER";
  order.kind = ValueKind::kReal;
  order.json_key = "order";
  order.column = "order";
  order.comment = "排序";
  if (write) {
    // The kind follows the value the caller sent, so StoredValue accepts it: 3 makes the column
    // kInt, "3" makes it kText. A fraction such as 2.5, a null or a missing key leaves kReal. The
    // SQL type comes from the entity model when that has the column, whatever the kind.
    if (const Json* v = Member(m, "order"); v != nullptr && !v->is_null()) {
      if (v->is_string()) order.kind = ValueKind::kText;
      else if (v->is_boolean()) order.kind = ValueKind::kBool;
      else if (v->is_number_integer() || v->is_number_unsigned()) order.kind = ValueKind::kInt;
      else if (v->is_object()) order.kind = ValueKind::kJsonMap;
      else if (v->is_array()) order.kind = ValueKind::kRawJson;
    }
  }
  RowColumn create_time = TimeColumn("CREATETIME", "createTime", "创建时间", true, false);
  switch (form) {
    case DefForm::kSingleRead: fixed(std::move(order)); break;
    case DefForm::kListRead:
      fixed(std::move(create_time));
      fixed(std::move(order));
      break;
    default:
      fixed(std::move(order));
      fixed(std::move(create_time));
      break;
  }
  return RowType::Build(std::move(cols), "table");
}

}  // namespace core::schema
