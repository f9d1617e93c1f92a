// Times with the zone pinned: client texts are read as local clock time whatever zone they carry, replies are
// RFC 3339 with whole seconds in the local zone, the store's texts are local clock time.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "entity/entity.h"
#include "util/time_util.h"

namespace core::entity {
namespace {

// Pins the process's zone for one test and restores it afterwards.
class ZoneTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    util::SetLocalZone(GetParam());
  }
  void TearDown() override { util::SetLocalZone(had_ ? old_.c_str() : nullptr); }
  bool Shanghai() const { return std::string(GetParam()) == "Asia/Shanghai"; }
  // The offset suffix that replies carry in the pinned zone.
  std::string Suffix() const { return Shanghai() ? "+08:00" : "Z"; }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_P(ZoneTest, ClientTextsAreLocalClockTime) {
  struct Case {
    const char* text;
    const char* reply;  // without the zone suffix
  };
  const Case cases[] = {
      {"2024-05-01", "2024-05-01T00:00:00"},
      {"2024-05", "2024-05-01T00:00:00"},
      {"2024", "2024-01-01T00:00:00"},
      {"2024-05-01 08:30:00", "2024-05-01T08:30:00"},
      {"2024-05-01T08:30:00", "2024-05-01T08:30:00"},
      {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00"},       // the Z is not applied
      {"2024-05-01T08:30:00+00:00", "2024-05-01T08:30:00"},  // nor the offset
      {"2024-05-01T08:30:00.123Z", "2024-05-01T08:30:00"},   // fractions dropped in the reply
      {"2024-05-01T08:30:00.123456+05:00", "2024-05-01T08:30:00"},
  };
  for (const auto& c : cases) {
    TaskManagerSchema form;
    form.id = "t1";
    form.start_time = c.text;
    auto row = form.ToEntity();
    ASSERT_TRUE(row) << c.text << ": " << row.error().Text();
    ASSERT_TRUE(row->start_time);
    TaskManagerSchema back;
    ASSERT_TRUE(back.FromEntity(*row));
    EXPECT_EQ(back.start_time, std::string(c.reply) + Suffix()) << c.text;
  }
}

TEST_P(ZoneTest, TheSameTextNamesAnotherInstantInAnotherZone) {
  auto t = ParseClientTime("2024-05-01T08:30:00Z");
  ASSERT_TRUE(t);
  // 08:30 local: 00:30 UTC in Shanghai, 08:30 UTC in UTC.
  EXPECT_EQ(t->UnixSeconds(), Shanghai() ? 1714523400 : 1714552200);
}

TEST_P(ZoneTest, StoreTextsAreLocalClockTime) {
  auto t = ParseLocal("2024-05-01 08:30:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRfc3339(*t), "2024-05-01T08:30:00" + Suffix());
  EXPECT_EQ(FormatLocal(*t), "2024-05-01 08:30:00");

  Warning w;
  ASSERT_TRUE(w.FromRow(sql::Row{{"id", "w1"}, {"table", "t"}, {"recoveryTime", "2024-05-01 08:30:00"}}));
  EXPECT_EQ(w.ToRow()["recoveryTime"], "2024-05-01 08:30:00");
  WarningSchema form;
  ASSERT_TRUE(form.FromEntity(w));
  EXPECT_EQ(form.recovery_time, "2024-05-01T08:30:00" + Suffix());
}

// The store's texts are read, and replies written, by a short road of their own: it must answer what the general
// time parser and formatter answer, errors included.
TEST_P(ZoneTest, StoreTextsReadAsTheGeneralParserReadsThem) {
  for (const char* text : {"2024-02-29 23:59:59", "2024-05-01T08:30:00", "2024-05-01 08:30:00.123456",
                           "1900-03-01 12:00:00", "9999-12-31 23:59:59", "0001-01-01 00:00:00", "0001-01-01 00:00:01",
                           "2023-02-29 00:00:00", "2024-04-31 08:00:00", "2024-05-01 24:00:00", "2024-05-01 08:60:00",
                           "2024-00-10 08:00:00", "0000-01-01 00:00:00", "2024-5-01 08:30:00", "2024-05-01 08:30"}) {
    std::string clock = std::string(text).substr(0, 19);
    if (clock.size() == 19 && clock[10] == 'T') clock[10] = ' ';
    auto general = clock == "0001-01-01 00:00:00"
                       ? Result<Time>(Time{})
                       : util::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", clock, util::Zone::Local());
    auto read = ParseLocal(text);
    ASSERT_EQ(read.has_value(), general.has_value()) << text;
    if (!read) {
      EXPECT_EQ(read.error().Text(), general.error().Text()) << text;
      continue;
    }
    EXPECT_EQ(*read, *general) << text;
    EXPECT_EQ(FormatRfc3339(*read), read->IsZero() ? "0001-01-01T00:00:00Z" : general->Rfc3339()) << text;
  }
  // Years and offsets the reply's layout has no room for are written by the general formatter.
  for (const auto& t : {Time::Date(12345, 1, 1, 0, 0, 0, 0, util::Zone::Local()),
                        Time::Date(2024, 5, 1, 8, 30, 0, 0, util::Zone::Fixed("far", -(5 * 3600 + 30 * 60))),
                        Time::Date(2024, 5, 1, 8, 30, 0, 0, util::Zone::Fixed("wide", 100 * 3600))}) {
    EXPECT_EQ(FormatRfc3339(t), t.Rfc3339());
  }
}

// The store's text written at once as a reply's time is the text read and then formatted, in zones with and without
// changes of offset; a text it does not take (a skipped clock reading, a text not of the store's layout)
// is left to those two steps.
TEST(StoreTimeText, WritesWhatReadingAndFormattingWrite) {
  const char* old = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe): read before the test starts any thread
  const std::string saved = old ? old : "";
  const bool had = old != nullptr;
  struct Case {
    const char* tz;
    const char* text;
    bool at_once;
  } cases[] = {
      {"Asia/Shanghai", "2024-05-01 08:30:00", true},
      {"Asia/Shanghai", "2024-05-01T08:30:00.123456", true},
      {"Asia/Shanghai", "2024-02-29 23:59:59", true},
      {"Asia/Shanghai", "1988-07-01 12:00:00", true},  // summer time of those years
      {"Asia/Shanghai", "1900-01-01 00:00:00", true},  // the local mean time's offset, seconds and all
      {"Asia/Shanghai", "0001-01-01 08:05:43", true},  // the zero time's instant named locally
      {"Asia/Shanghai", "0001-01-01 00:00:00", true},
      {"Asia/Shanghai", "9999-12-31 23:59:59", true},
      {"UTC", "2024-05-01 08:30:00", true},
      {"UTC", "0001-01-01 00:00:00", true},
      {"Europe/Berlin", "2024-07-01 12:00:00", true},
      {"Europe/Berlin", "2024-03-31 02:30:00", false},  // skipped
      {"Europe/Berlin", "2024-10-27 02:30:00", true},   // repeated: the later of the two, as Time::Date takes it
      {"Europe/Berlin", "2024-10-27 03:00:00", true},
      {"America/St_Johns", "2024-01-15 09:00:00", true},  // a half-hour offset west of UTC
      {"Asia/Shanghai", "2024-02-30 08:00:00", false},
      {"Asia/Shanghai", "2024-05-01 24:00:00", false},
      {"Asia/Shanghai", "2024-05-01 08:30", false},
      {"Asia/Shanghai", "0000-01-01 00:00:00", false},
  };
  for (const auto& c : cases) {
    util::SetLocalZone(c.tz);
    std::string at_once = c.text;
    ASSERT_EQ(StoreTextToRfc3339(at_once), c.at_once) << c.tz << " " << c.text;
    if (!c.at_once) {
      EXPECT_EQ(at_once, c.text) << "a refused text is left as it was";
      continue;
    }
    auto read = ParseLocal(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(at_once, FormatRfc3339(*read)) << c.tz << " " << c.text;
  }
  util::SetLocalZone(had ? saved.c_str() : nullptr);
}

TEST_P(ZoneTest, TheZeroTimeIsYearOneInUtc) {
  Backup row;
  row.id = "b1";
  BackupSchema form;
  ASSERT_TRUE(form.FromEntity(row));
  EXPECT_EQ(form.create_time, "0001-01-01T00:00:00Z");
  EXPECT_EQ(form.update_time, "0001-01-01T00:00:00Z");
  EXPECT_FALSE(row.ToRow().contains("createTime")) << "an unset creation time is left to the store";
}

TEST_P(ZoneTest, TimesThatDoNotParseNameTheirKey) {
  for (const char* text : {"2024-13-01", "01/05/2024", "2024-05-01T08:30:00.Z", "2024-02-30"}) {
    UserSchema u;
    u.timeout_time_use = text;
    auto row = u.ToEntity();
    ASSERT_FALSE(row) << text;
    EXPECT_TRUE(row.error().Text().starts_with("userSchema field timeoutTimeUse err, ")) << row.error().Text();
    EXPECT_FALSE(row.error().IsResponse());
  }
  // Some converters return the parse error as it is.
  LogSchema log;
  log.time = "nope";
  auto row = log.ToEntity();
  ASSERT_FALSE(row);
  auto direct = ParseClientTime("nope");
  ASSERT_FALSE(direct);
  EXPECT_EQ(row.error().Text(), direct.error().Text());
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest, ::testing::Values("Asia/Shanghai", "UTC"));

}  // namespace
}  // namespace core::entity
