// What the archive imports of dashboards and components share: which addresses an online import may connect to,
// what one import may unpack, and the clean-up of a failed one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "dashboard/archive_transfer.h"

namespace core::dashboard {
namespace {

namespace fs = std::filesystem;

sockaddr_storage Address(const std::string& text) {
  sockaddr_storage out{};
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  }
  return out;
}

TEST(ImportAddressTest, OnlyPublicAddressesUnlessListed) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed{"10.1.0.0/16", "fd00::1", "Intranet.Example"};
  struct Case {
    const char* address;
    const char* host;  // the name the URL gave
    bool plain;        // allowed without a list
    bool with_list;    // allowed with `listed`
  } cases[] = {
      {"93.184.216.34", "example.com", true, true},
      {"2606:2800:220:1::1", "example.com", true, true},
      {"127.0.0.1", "localhost", false, false},
      {"127.9.9.9", "a.example", false, false},
      {"::1", "localhost", false, false},
      {"::ffff:127.0.0.1", "a.example", false, false},  // a mapped loopback is loopback
      {"::ffff:93.184.216.34", "a.example", true, true},
      {"10.1.2.3", "a.example", false, true},  // inside the listed network
      {"10.2.0.1", "a.example", false, false},
      {"172.16.0.1", "a.example", false, false},
      {"172.32.0.1", "a.example", true, true},  // just past the private /12
      {"192.168.1.1", "a.example", false, false},
      {"169.254.169.254", "metadata", false, false},  // link-local: the cloud metadata address
      {"fe80::1", "a.example", false, false},
      {"fd00::1", "a.example", false, true},
      {"fd00::2", "a.example", false, false},
      {"0.0.0.0", "a.example", false, false},
      {"100.64.0.1", "a.example", false, false},
      {"192.168.1.1", "intranet.example", false, true},  // the listed name, whatever it resolves to
  };
  for (const auto& c : cases) {
    auto a = Address(c.address);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    EXPECT_EQ(ImportAddressAllowed(none, c.host, sa), c.plain) << c.address << " of " << c.host;
    EXPECT_EQ(ImportAddressAllowed(listed, c.host, sa), c.with_list) << c.address << " of " << c.host << ", listed";
  }
}

class ArchiveTransferFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("transfer-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "old");
    std::ofstream(dir_ / "old/kept.png") << "KEPT";
    std::ofstream(dir_ / "top.png") << "TOP";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Only what the failed import added goes: its new files and the folders they alone filled; files that were there
// before (also those it overwrote) and their folders stay.
TEST_F(ArchiveTransferFiles, AFailedImportTakesBackWhatItAdded) {
  UnpackedFiles placed(dir_.string());
  for (const char* name : {"new/a/b.png", "new/c.png", "old/added.png", "top.png", "../outside.png"}) {
    placed.Note(name);
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << "NEW";
  }
  placed.Remove();
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "old/added.png"));
  EXPECT_TRUE(fs::exists(dir_ / "old/kept.png"));
  EXPECT_TRUE(fs::exists(dir_ / "top.png"));
  EXPECT_TRUE(fs::exists(dir_.parent_path() / "outside.png"));  // never noted: not below the folder
  fs::remove(dir_.parent_path() / "outside.png");
}

TEST_F(ArchiveTransferFiles, TheUnpackBudgetFollowsTheArchiveAndTheDisk) {
  DashboardArchiveOptions o;
  o.max_unpack = uint64_t{4} << 30;
  EXPECT_EQ(UnpackBudget(o, 1000, dir_.string()), uint64_t{16} << 20);     // a small archive: the floor
  EXPECT_EQ(UnpackBudget(o, 1 << 20, dir_.string()), uint64_t{64} << 20);  // 64 times the archive
  o.max_unpack = 1 << 20;
  EXPECT_EQ(UnpackBudget(o, 1 << 20, dir_.string()), uint64_t{1} << 20);  // the setting still holds
  o.max_unpack = UINT64_MAX;
  const auto space = fs::space(dir_);
  EXPECT_LE(UnpackBudget(o, int64_t{1} << 50, dir_.string()), space.available / 2 + (1 << 20));
}

}  // namespace
}  // namespace core::dashboard
