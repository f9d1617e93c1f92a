// A scratch folder per test and small file helpers, and archives built byte by byte so that entry names can be
// anything (GB18030 bytes, "../" prefixes, folder entries left out).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace core::media::testing {

namespace fs = std::filesystem;

// Two random numbers in the name keep runs that share the temporary directory apart. The caller
// has to remove the folder; nothing here does.
inline fs::path MakeScratch() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("core-media-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// Missing parent folders are created first, because ofstream does not make them. The temporary
// stream closes at the end of its statement, so the text is in the file on return.
inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string, the same as an empty one, so a test that needs the
// difference has to check for existence itself.
inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below the folder, relative, sorted.
inline std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator would throw on a missing folder, so that case gives an empty list.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  // Directory order is unspecified; sorting lets a test compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

struct ZipEntry {
  std::string name;  // stored bytes, as they are
  std::string content;
  bool utf8_flag = false;
};

// A zip of stored (uncompressed) entries.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  // Both parts grow in one loop: out takes the local headers with their data, central the
  // directory records that point back at them and are appended at the end.
  std::string out, central;
  auto u16 = [](std::string& s, uint16_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); };
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, uint16_t(v & 0xffff)), u16(s, uint16_t(v >> 16)); };
  for (const auto& e : entries) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()));
    // Taken before the header is written, as the directory record needs the place where it starts.
    // With a first entry named "a" holding "hi", the second starts at 30 + 1 + 2 = 33.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Bit 11 declares the name to be UTF-8; without it a reader has to work out the encoding of
    // the raw bytes.
    uint16_t flags = e.utf8_flag ? 0x0800 : 0;
    u32(out, 0x04034b50), u16(out, 20), u16(out, flags), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, uint32_t(e.content.size())), u32(out, uint32_t(e.content.size()));
    u16(out, uint16_t(e.name.size())), u16(out, 0);
    out += e.name + e.content;
    bool dir = !e.name.empty() && e.name.back() == '/';
    u32(central, 0x02014b50), u16(central, 20), u16(central, 20), u16(central, flags), u16(central, 0);
    u16(central, 0), u16(central, 0), u32(central, crc), u32(central, uint32_t(e.content.size()));
    u32(central, uint32_t(e.content.size())), u16(central, uint16_t(e.name.size())), u16(central, 0);
    u16(central, 0), u16(central, 0), u16(central, 0), u32(central, dir ? 0x10 : 0), u32(central, offset);
    central += e.name;
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint16_t(entries.size()));
  u16(out, uint16_t(entries.size())), u32(out, uint32_t(central.size())), u32(out, cd_offset), u16(out, 0);
  return out;
}

struct TarEntry {
  std::string name;
  std::string content;
  bool dir = false;
  std::string symlink;  // not empty: a symbolic link to this target
};

// A gzip-compressed ustar archive.
inline std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
  // The compressed archive has to fit in this 1 MiB; the buffer does not grow.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_copy_pathname(ae, e.name.c_str());
    const bool link = !e.symlink.empty();
    archive_entry_set_filetype(ae, e.dir ? AE_IFDIR : link ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(ae, e.dir ? 0755 : 0777);
    if (link) archive_entry_copy_symlink(ae, e.symlink.c_str());
    archive_entry_set_size(ae, e.dir || link ? 0 : static_cast<la_int64_t>(e.content.size()));
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK);
    if (!e.dir && !link) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and the last compressed bytes, so used is final only
  // after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace core::media::testing
