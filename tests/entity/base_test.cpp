// Object ids, the text of scalars and the store row of the row types.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "entity/entity.h"

namespace core::entity {
namespace {

TEST(ObjectId, HexOfSecondsProcessAndCounter) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string a = NewObjectId();
  std::string b = NewObjectId();
  ASSERT_EQ(a.size(), 24u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  uint32_t secs = std::stoul(a.substr(0, 8), nullptr, 16);
  EXPECT_GE(secs, static_cast<uint32_t>(before.count()));
  EXPECT_LE(secs, static_cast<uint32_t>(before.count()) + 5);
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10)) << "the random part is fixed for the process";
  uint32_t ca = std::stoul(a.substr(18), nullptr, 16), cb = std::stoul(b.substr(18), nullptr, 16);
  EXPECT_EQ(cb, (ca + 1) & 0xFFFFFF) << "the counter grows by one per id";
}

TEST(ObjectId, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& out : made)
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(NewObjectId());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(ToStringOfScalars, ByKind) {
  struct Case {
    Json v;
    const char* text;
  };
  const Case cases[] = {
      {Json(), ""},
      {true, "true"},
      {42.0, "42"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {-7, "-7"},
      {255u, "255"},
      {"5f1a", "5f1a"},
      {Json::array({1}), ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.v), c.text) << c.v.dump();
}

TEST(StoreRow, CarriesWhatTheRowHolds) {
  Role r;
  r.id = "r1";
  r.description = "";  // a present empty optional text is written
  r.disabled = false;
  sql::Row row = r.ToRow();
  EXPECT_EQ(row, (sql::Row{{"id", "r1"}, {"name", ""}, {"description", ""}, {"disabled", false}}))
      << "required texts are always written, absent optionals never";

  Role back;
  ASSERT_TRUE(back.FromRow(sql::Row{{"id", "r1"}, {"name", "n"}, {"disabled", 1}, {"permission", nullptr}}));
  EXPECT_EQ(back.disabled, true) << "booleans that come back as integers";
  EXPECT_FALSE(back.permission) << "NULL stays absent";

  UserRole link;
  link.user_id = "u";
  link.role_id = "r";
  EXPECT_EQ(link.ToRow(), (sql::Row{{"userId", "u"}, {"roleId", "r"}})) << "an unassigned serial id is not written";
  ASSERT_TRUE(link.FromRow(sql::Row{{"id", 7}, {"userId", "u"}, {"roleId", "r"}}));
  EXPECT_EQ(link.id, 7u);
}

TEST(StoreRow, NarrowIntegersRefuseWhatDoesNotFit) {
  MediaLibraryFileChunk c;
  EXPECT_TRUE(c.FromRow(sql::Row{{"id", "c"}, {"chunk_num", 2147483647}, {"index", 2147483647}}));
  EXPECT_EQ(*c.chunk_num, 2147483647);
  EXPECT_FALSE(c.FromRow(sql::Row{{"id", "c"}, {"chunk_num", 2147483648LL}}));
  EXPECT_FALSE(c.FromRow(sql::Row{{"id", "c"}, {"index", 2147483648LL}}));
  c.chunk_num = -2147483647 - 1;
  EXPECT_EQ(c.ToRow()["chunk_num"], -2147483647LL - 1);
}

TEST(RowJson, ReferenceColumnsUnderTheirRowKeys) {
  Table t;
  t.id = "t1";
  t.creator_id = "u1";
  t.creator = std::make_shared<User>();
  t.creator->id = "u1";
  t.creator->name = "admin";
  t.dashboard_ids = {"d1"};
  Json j = t.ToRowJson();
  EXPECT_EQ(j["creatorID"], "u1");
  EXPECT_EQ(j["creator"]["name"], "admin");
  EXPECT_EQ(j["dashboardIds"], Json::array({"d1"}));
  EXPECT_FALSE(j.contains("catalogID")) << "empty values are left out";
  UserRole link;
  link.id = 3;
  EXPECT_EQ(link.ToRowJson()["ID"], 3);

  Table back;
  ASSERT_TRUE(Table::RowFields().FromRowJson(j, back));
  EXPECT_EQ(back.creator_id, "u1");
  EXPECT_EQ(back.id, "t1");
}

}  // namespace
}  // namespace core::entity
