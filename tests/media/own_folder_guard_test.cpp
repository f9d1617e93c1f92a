// The media library's writes and the users' own folders of the static route decided by the real route guard over
// each dialect, wired as the process wires them: a user without a role changes his own "我的文件" and not the
// shared library, a share-link user neither, and only the owner, root and administrators read a user's folder.
#include <gtest/gtest.h>

#include "app/rights_guard.h"
#include "user/caller_view.h"
#include "entity/permission.h"
#include "entity/role.h"
#include "entity/user.h"
#include "library_fixture.h"
#include "tabledata/fixture.h"

namespace core::media {
namespace {

namespace fs = std::filesystem;
using sql::testing::DialectName;
using system::testing::Escape;
using testing::LibraryServer;
using testing::ReadText;
using testing::Reply;

class OwnFolderGuardTest : public tabledata::testing::TableDataTest {
 protected:
  void SetUp() override {
    TableDataTest::SetUp();
    if (db_ == nullptr) return;
    ASSERT_TRUE(db_->CreateDB(ctx_, project_));
    auto user = [](const char* id, std::optional<bool> super, std::optional<std::string> type = std::nullopt) {
      entity::User u;
      u.id = id;
      u.name = id;
      u.is_super = super;
      u.type = std::move(type);
      return u;
    };
    Put(std::vector<entity::User>{user("root", true), user("boss", true), user("member", false), user("plain", false),
                                  user("share", false, "share")});
    entity::Role operators;
    operators.id = "r-ops";
    operators.name = "operators";
    Put(std::vector<entity::Role>{operators});
    Put(std::vector<entity::UserRole>{{0, "member", "r-ops"}, {0, "share", "r-ops"}});
    callers_ = std::make_shared<const user::CallerView>(Shared(), nullptr, nullptr, nullptr, "root");
    guard_ = std::make_shared<app::RightsGuard>(nullptr, callers_);
    LibraryRights rights;
    rights.allow = [guard = guard_](const Ctx& ctx, std::string_view project, const auth::TokenUser& caller, Who who) {
      return guard->Allow(ctx, project, caller, who, "");
    };
    // The user's kind as the process answers it: the caller view (type "share" or the share flag).
    rights.share_user = [callers = callers_](const Ctx& ctx, std::string_view project, const std::string& id) {
      return callers->IsShare(ctx, project, id);
    };
    ASSERT_NO_FATAL_FAILURE(s_.Build(nullptr, false, uint64_t{4} << 30, "builtin", rights));
  }
  Reply Send(const std::string& user, const std::string& method, const std::string& target, const Json& body) {
    return s_.Call(project_, user, method, target, body.dump());
  }

  std::shared_ptr<const user::CallerView> callers_;
  std::shared_ptr<app::RightsGuard> guard_;
  LibraryServer s_;
};

TEST_P(OwnFolderGuardTest, OwnFolderWithoutARoleAndTheSharedLibraryForMembers) {
  const std::string own = Escape("我的文件");
  for (const char* who : {"plain", "member", "share"}) {
    ASSERT_EQ(s_.Call(project_, who, "GET", "/core/mediaLibrary?catalog=").status, 200) << who;
  }
  // Without a role: his own folder takes the upload and the new folder; the shared library refuses both.
  auto up = s_.Upload(project_, "plain", "/core/mediaLibrary/upload?catalog=" + own, "mine.txt", "MINE");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(ReadText(s_.OwnDir(project_, "plain") / "mine.txt"), "MINE");
  EXPECT_EQ(Send("plain", "POST", "/core/mediaLibrary/mkdir", {{"catalog", "我的文件"}, {"dirName", "d"}}).status, 200);
  EXPECT_TRUE(fs::is_directory(s_.OwnDir(project_, "plain") / "d"));
  auto shared = s_.Upload(project_, "plain", "/core/mediaLibrary/upload?catalog=共享驱动模板", "x.txt", "X");
  EXPECT_EQ(shared.status, 401) << shared.body;
  EXPECT_EQ(Send("plain", "POST", "/core/mediaLibrary/mkdir", {{"catalog", ""}, {"dirName", "top"}}).status, 401);
  EXPECT_FALSE(fs::exists(s_.ProjectDir(project_) / "共享驱动模板/x.txt"));
  EXPECT_FALSE(fs::exists(s_.ProjectDir(project_) / "top"));
  // A member changes the shared library; a share-link user changes nothing, his own folder neither.
  EXPECT_EQ(s_.Upload(project_, "member", "/core/mediaLibrary/upload?catalog=共享驱动模板", "m.txt", "M").status, 200);
  EXPECT_EQ(ReadText(s_.ProjectDir(project_) / "共享驱动模板/m.txt"), "M");
  EXPECT_EQ(s_.Upload(project_, "share", "/core/mediaLibrary/upload?catalog=" + own, "s.txt", "S").status, 401);
  EXPECT_EQ(s_.Upload(project_, "share", "/core/mediaLibrary/upload?catalog=共享驱动模板", "s.txt", "S").status, 401);
  // A user deleted since his token was issued: refused on his own folder too.
  EXPECT_EQ(s_.Upload(project_, "gone", "/core/mediaLibrary/upload?catalog=" + own, "g.txt", "G").status, 401);
  EXPECT_FALSE(fs::exists(s_.OwnDir(project_, "share") / "s.txt"));
  EXPECT_FALSE(fs::exists(s_.OwnDir(project_, "gone")));

  // The static route: the owner, root and an administrator read his file; nobody else, nor the folder of all.
  const std::string file = "/core/fileServer/mediaLibrary/" + project_ + "/userFiles/plain/mine.txt";
  const std::string all = "/core/fileServer/mediaLibrary/" + project_ + "/userFiles/";
  struct Read {
    const char* who;
    std::string path;
    int status;
  };
  const Read reads[] = {{"", file, 404},      {"member", file, 404}, {"share", file, 404}, {"gone", file, 404},
                        {"plain", file, 200}, {"root", file, 200},   {"boss", file, 200},  {"", all, 404},
                        {"plain", all, 404},  {"member", all, 404},  {"boss", all, 200}};
  for (const auto& r : reads) {
    Reply got = s_.Call(project_, r.who, "GET", r.path);
    EXPECT_EQ(got.status, r.status) << r.who << " " << r.path << " " << got.body;
    EXPECT_EQ(got.body == "MINE", r.status == 200 && r.path == file) << r.who << " " << r.path;
  }
}

CORE_SQL_DIALECTS(OwnFolderGuardTest);

}  // namespace
}  // namespace core::media
