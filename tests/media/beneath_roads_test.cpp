// The other roads that open a path chosen from outside beneath its folder: the removal of a record's attachment
// below the project's media folder, and the modules a flow script requires below the modules folder. A folder link
// and a file link are planted below each root; neither road passes one, and nothing outside is read or removed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "flow/script_runner.h"
#include "scratch.h"
#include "tabledata/attachments.h"

namespace core::media {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(AttachmentRemovalBeneath, LinksBelowTheMediaFolderAreNeverPassed) {
  const fs::path dir = MakeScratch();
  const fs::path media = dir / "media";
  const fs::path outside = dir / "outside";
  WriteText(outside / "secret.png", "secret");
  WriteText(media / "p/img/kept.png", "kept");
  WriteText(media / "p/img/gone.png", "gone");
  WriteText(media / "q/img/other.png", "other");
  fs::create_directory_symlink(outside, media / "p/out");
  fs::create_symlink(outside / "secret.png", media / "p/img/link.png");
  fs::create_directory_symlink(media / "q", media / "p/toq");
  fs::create_directory_symlink(outside, media / "linked");
  tabledata::AttachmentRemover remover(media.string());
  Ctx ctx;
  for (const char* path :
       {"out/secret.png", "img/link.png", "toq/img/other.png", "../q/img/other.png", "/etc/hostname", "", "img"}) {
    EXPECT_FALSE(remover.Remove(ctx, "p", path)) << path;
  }
  EXPECT_FALSE(remover.Remove(ctx, "linked", "secret.png"));
  EXPECT_FALSE(remover.Remove(ctx, "p", "img/none.png"));
  EXPECT_EQ(ReadText(outside / "secret.png"), "secret");
  EXPECT_EQ(ReadText(media / "q/img/other.png"), "other");
  EXPECT_TRUE(fs::is_symlink(media / "p/img/link.png"));
  // A plain file of the project's folder goes, and only it.
  ASSERT_TRUE(remover.Remove(ctx, "p", "img/gone.png"));
  EXPECT_FALSE(fs::exists(media / "p/img/gone.png"));
  EXPECT_EQ(ReadText(media / "p/img/kept.png"), "kept");
  // A media folder that is not there removes nothing and says so.
  tabledata::AttachmentRemover missing((dir / "none").string());
  EXPECT_FALSE(missing.Remove(ctx, "p", "img/kept.png"));
  fs::remove_all(dir);
}

TEST(ScriptRequireBeneath, LinksBelowTheModulesFolderAreNeverFollowed) {
  const fs::path dir = MakeScratch();
  const fs::path modules = dir / "modules";
  const fs::path outside = dir / "outside";
  WriteText(outside / "evil.js", "exports.v = 'outside';");
  WriteText(modules / "lib/ok.js", "exports.v = 'inside';");
  WriteText(modules / "big.js", "exports.v = '" + std::string(200, 'x') + "';");
  fs::create_directory_symlink(outside, modules / "out");
  fs::create_symlink(outside / "evil.js", modules / "evil.js");
  // A link that stays inside is refused as well: no link below the folder is followed.
  fs::create_directory_symlink(modules / "lib", modules / "alias");
  flow::ScriptRunnerOptions o;
  o.timeout = 4000ms;
  o.memory_limit = size_t{256} << 20;
  o.modules_dir = modules;
  o.max_module_bytes = 100;
  auto runner = flow::ScriptRunner::Create(o, core::SystemClock());
  ASSERT_TRUE(runner) << runner.error().Text();
  auto eval = [&](const std::string& body) { return (*runner)->Run(Ctx{}, "function handler(){ " + body + " }", {}); };
  auto ok = eval("return require('lib/ok').v;");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->value, "inside");
  for (const char* id : {"out/evil", "evil", "./out/evil.js", "alias/ok"}) {
    auto r = eval(std::string("return require('") + id + "').v;");
    ASSERT_FALSE(r) << id;
    EXPECT_NE(r.error().Text().find("不在脚本模块目录内"), std::string::npos) << id << ": " << r.error().Text();
  }
  auto big = eval("return require('big').v;");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("超过100字节"), std::string::npos) << big.error().Text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace core::media
