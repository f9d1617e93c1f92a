/*
 * Maps alarm rules to storage and to JSON. RuleTable and RuleTableSchema are a row and a form
 * joined by a converter; the other types have only a JSON table. Those nest: Rule holds
 * ExtraTagForRule lists, a BlockSetting and an ExecutionSetting, while RuleDetailOutput reaches
 * RuleTag and GeneralDataOutput through ApplyRange. The key strings are the names seen in the
 * JSON, so a member can be renamed freely, but changing a string changes the data exchanged.
 */
#include "entity/rule.h"

namespace core::entity {
namespace {

RowTable<RuleTable> RuleColumns() {
  using R = RuleTable;
  RowTable<R> t("rule");
  // Only id and name carry a key and become 191-character strings; the other columns are long
  // text, which lets range and settings hold long JSON. Their members are optional: an unset one
  // is left out of the store's row, while a present empty text is written.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "规则唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "规则名称")
      .Col(&R::type, "type", Text(), "规则类型")
      .Col(&R::description, "description", Text(), "规则描述")
      .Col(&R::range, "range", Text(), "应用范围")
      .Col(&R::settings, "settings", Text(), "报警规则配置")
      .Col(&R::warn_type, "warnType", Text(), "报警类型")
      .Col(&R::level, "level", Text(), "报警级别")
      .Col(&R::warn_interval_obj, "warnIntervalObj", Text(), "warnIntervalObj")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<RuleTableSchema> RuleFormJson() {
  using S = RuleTableSchema;
  JsonTable<S> t("RuleTableSchema");
  t("id", &S::id)("name", &S::name)("description", &S::description)("type", &S::type)("range", &S::range, kObj)(
      "settings", &S::settings, kObj)("warnType", &S::warn_type)("level", &S::level)(
      "warnIntervalObj", &S::warn_interval_obj, kObj)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<RuleTableSchema, RuleTable>& RuleConv() {
  using S = RuleTableSchema;
  using R = RuleTable;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("ruleTableSchema", "ruleTable");
    // The form's range is free Json, not an ApplyRange, so a change to that struct does not alter
    // what is stored through this converter.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Optional(&S::description, &R::description)
        .Optional(&S::level, &R::level)
        .Optional(&S::type, &R::type)
        .JsonText(&S::range, &R::range, "Range", kObj)
        .JsonText(&S::settings, &R::settings, "Settings", kObj)
        .JsonText(&S::warn_type, &R::warn_type, "WarnType")
        .JsonText(&S::warn_interval_obj, &R::warn_interval_obj, "WarnIntervalObj", kObj)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

JsonTable<ExtraTagForRule> ExtraTagJson() {
  using T = ExtraTagForRule;
  JsonTable<T> t("ExtraTagForRule");
  // Only table carries kAlways, so an entry keeps its table key even when the table is empty; id
  // and name have no such promise.
  t("id", &T::id)("name", &T::name)("table", &T::table, kAlways);
  return t;
}

JsonTable<BlockSetting> BlockJson() {
  using T = BlockSetting;
  JsonTable<T> t("BlockSetting");
  // block_list is optional, which keeps a missing list apart from an empty one in the struct;
  // kAlways keeps the key present in both cases.
  t("disable", &T::disable, kAlways)("type", &T::type, kAlways)("blockList", &T::block_list, kAlways);
  return t;
}

JsonTable<ExecutionSetting> ExecutionJson() {
  using T = ExecutionSetting;
  JsonTable<T> t("ExecutionSetting");
  t("cronExpression", &T::cron_expression, kAlways)("disable", &T::disable, kAlways);
  return t;
}

JsonTable<Rule> RuleJson() {
  using T = Rule;
  JsonTable<T> t("Rule");
  // kAlways marks only the last five keys. A default Rule therefore still writes blockSetting,
  // with disable false and an empty type inside, because BlockSetting always writes its own keys
  // too. The options are bit flags and combine with |, as for timeoutSetting. type, delay,
  // delayFull and timesOfPlay are Json members, so they can tell null from 0, which the plain
  // double interval cannot.
  t("id", &T::id)("level", &T::level)("type", &T::type, kOmitNull)("description", &T::description)(
      "logic", &T::logic, kObj)("formulaLogic", &T::formula_logic)("interval", &T::interval)("disable", &T::disable)(
      "handle", &T::handle)("alert", &T::alert)("extraTags", &T::extra_tags)("delay", &T::delay, kOmitNull)(
      "delayFull", &T::delay_full, kOmitNull)("deadZone", &T::dead_zone)("once", &T::once)(
      "onceBeforeRecover", &T::once_before_recover)("listType", &T::list_type)("blackList", &T::black_list)(
      "whiteList", &T::white_list)("audio", &T::audio)("timesOfPlay", &T::times_of_play, kOmitNull)(
      "fieldName", &T::field_name)("timeoutSetting", &T::timeout_setting, kAlways | kObj)(
      "blockSetting", &T::block_setting, kAlways)("executionSetting", &T::execution_setting, kAlways)(
      "triggerLimit", &T::trigger_limit, kAlways)("delayTriggerLimit", &T::delay_trigger_limit, kAlways);
  return t;
}

JsonTable<GeneralDataOutput> DataOutputJson() {
  using T = GeneralDataOutput;
  JsonTable<T> t("GeneralDataOutput");
  t("id", &T::id, kAlways)("name", &T::name, kAlways)("table", &T::table, kAlways);
  return t;
}

JsonTable<RuleTag> TagJson() {
  using T = RuleTag;
  JsonTable<T> t("RuleTag");
  // A tag carries two tables: its own under "table", and the record's inside "tableData", since
  // GeneralDataOutput has a table as well.
  t("table", &T::table, kAlways)("tableData", &T::table_data, kAlways)("id", &T::id, kAlways)(
      "name", &T::name, kAlways);
  return t;
}

JsonTable<ApplyRange> RangeJson() {
  using T = ApplyRange;
  JsonTable<T> t("ApplyRange");
  t("type", &T::type, kAlways)("tags", &T::tags, kAlways);
  return t;
}

JsonTable<RuleDetailOutput> DetailJson() {
  using T = RuleDetailOutput;
  JsonTable<T> t("RuleDetailOutput");
  // Here "table" and "tableData" are optional lists, unlike the single objects under the same keys
  // in RuleTag, so code that reads one shape cannot read the other.
  t("id", &T::id, kAlways)("type", &T::type, kAlways)("settings", &T::settings, kAlways | kObj)(
      "name", &T::name, kAlways)("table", &T::table, kAlways)("tableData", &T::table_data, kAlways)(
      "range", &T::range, kAlways);
  return t;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(RuleTable, "rule", RuleColumns)
CORE_ENTITY_FORM_IMPL(RuleTableSchema, RuleTable, RuleConv, RuleFormJson)
CORE_ENTITY_RECORD_IMPL(ExtraTagForRule, ExtraTagJson)
CORE_ENTITY_RECORD_IMPL(BlockSetting, BlockJson)
CORE_ENTITY_RECORD_IMPL(ExecutionSetting, ExecutionJson)
CORE_ENTITY_RECORD_IMPL(Rule, RuleJson)
CORE_ENTITY_RECORD_IMPL(GeneralDataOutput, DataOutputJson)
CORE_ENTITY_RECORD_IMPL(RuleTag, TagJson)
CORE_ENTITY_RECORD_IMPL(ApplyRange, RangeJson)
CORE_ENTITY_RECORD_IMPL(RuleDetailOutput, DetailJson)

}  // namespace core::entity
