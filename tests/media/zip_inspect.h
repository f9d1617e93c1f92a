// The central directory of a zip read by hand, for tests that check what a writer put in its headers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace core::media::testing {

// Bytes are joined low one first: 01 99 gives 0x9901. The casts matter where char is signed, since
// 0x99 would otherwise extend to a negative int and spoil the high bits. The caller must keep at +
// 1 inside the string.
inline uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
inline uint32_t Le32(const std::string& s, size_t at) {
  return Le16(s, at) | static_cast<uint32_t>(Le16(s, at + 2)) << 16;
}

struct CentralHeader {
  std::string name;
  uint16_t made_by = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t external = 0;
  std::map<uint16_t, std::string> extra;
};

// The central directory's records, read by hand.
inline std::vector<CentralHeader> Central(const std::string& zip) {
  std::vector<CentralHeader> out;
  // The end record sits at the back of the archive, so the search runs backwards and passes over
  // the same four bytes if they occur earlier.
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return out;
  size_t at = Le32(zip, end + 16);
  for (uint16_t i = 0; i < Le16(zip, end + 10); ++i) {
    EXPECT_EQ(Le32(zip, at), 0x02014b50u);
    CentralHeader h;
    h.made_by = Le16(zip, at + 4);
    h.needed = Le16(zip, at + 6);
    h.flags = Le16(zip, at + 8);
    h.method = Le16(zip, at + 10);
    h.time = Le16(zip, at + 12);
    h.date = Le16(zip, at + 14);
    uint16_t name_len = Le16(zip, at + 28), extra_len = Le16(zip, at + 30), comment = Le16(zip, at + 32);
    h.external = Le32(zip, at + 38);
    h.name = zip.substr(at + 46, name_len);
    // The extra field is a run of blocks, each an id, a length and that many bytes. A 7-byte block
    // moves x by 11.
    for (size_t x = at + 46 + name_len; x < at + 46 + name_len + extra_len;) {
      uint16_t id = Le16(zip, x), len = Le16(zip, x + 2);
      h.extra[id] = zip.substr(x + 4, len);
      x += 4 + len;
    }
    out.push_back(h);
    // A record has 46 fixed bytes before its three variable parts: name 9, extra 11 and comment 0
    // put the next one 66 bytes on.
    at += 46 + name_len + extra_len + comment;
  }
  return out;
}

}  // namespace core::media::testing
