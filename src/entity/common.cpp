#include "entity/common.h"

namespace core::entity {

CORE_ENTITY_RECORD_IMPL(GeneralTable, [] {
  using T = GeneralTable;
  JsonTable<T> t("GeneralTable");
  t("id", &T::id, kAlways)("title", &T::title, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(GeneralIDNameInterface, [] {
  using T = GeneralIDNameInterface;
  JsonTable<T> t("GeneralIDNameInterface");
  t("id", &T::id, kOmitNull)("name", &T::name);
  return t;
})

CORE_ENTITY_RECORD_IMPL(DataSetting, [] {
  using T = DataSetting;
  JsonTable<T> t("DataSetting");
  t("table", &T::table, kAlways)("selectType", &T::select_type, kAlways)("selectRecord", &T::select_record, kAlways)(
      "query", &T::query, kAlways | kObj);
  return t;
})

CORE_ENTITY_RECORD_IMPL(GeneralIDName, [] {
  using T = GeneralIDName;
  JsonTable<T> t("GeneralIDName");
  t("id", &T::id)("name", &T::name);
  return t;
})

CORE_ENTITY_RECORD_IMPL(GeneralIDNameValue, [] {
  using T = GeneralIDNameValue;
  JsonTable<T> t("GeneralIDNameValue");
  t("id", &T::id)("name", &T::name)("value", &T::value, kOmitNull);
  return t;
})

}  // namespace core::entity
