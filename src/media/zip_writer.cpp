// The streaming zip writer: local header, compressed (and encrypted) data, data descriptor per entry; the central
// directory at the close. WinZip AES: PBKDF2-HMAC-SHA1 (1000 rounds) gives the AES key, the HMAC key and the
// password verifier from the salt; the data is AES-CTR with a little-endian counter from 1, authenticated by the
// first 10 bytes of HMAC-SHA1 over the ciphertext.
#include "media/zip_writer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "frame/http/body.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"

namespace core::media {
namespace {

// Turns entries into a zip byte stream that moves one way only: Write feeds zlib, Drain collects
// the compressed bytes and has AesStream encrypt them in place when a password is set, and Emit
// gathers them until Flush hands them to the sink. Begin finishes the entry before it and writes
// the next header; Close finishes the last one and builds the directory from the Central records
// kept in memory. Offsets come from counting bytes, so nothing already sent is revisited. The
// first failure of the sink, the compressor or the cipher is stored in the State and ends all
// further output.
constexpr size_t kFlushAt = size_t{256} << 10;  // bytes buffered before they go to the sink
constexpr size_t kChunk = size_t{64} << 10;     // compressor output per step
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // Zip64
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodAes = 99;
constexpr size_t kSaltLen = 16;  // AES-256
constexpr size_t kAuthLen = 10;
constexpr int kPbkdf2Rounds = 1000;
constexpr uint64_t kBig = uint64_t{4} << 30;  // a hinted size from here on gets the Zip64 local header

// The Put helpers write the low byte first, as zip requires, whatever the machine's own byte
// order: Put16 of 0x0102 appends 02 01.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Decides whether an entry name needs the UTF-8 flag; any byte from 0x80 up does.
bool IsAscii(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch >= 0x80) return false;
  }
  return true;
}

// The AES extra field: AE-2, vendor "AE", strength 3 (256 bits), Deflate inside.
void PutAesExtra(std::string& out) {
  Put16(out, 0x9901);
  // The 7 counts the bytes after this field: version 2, vendor 2, strength 1, method 2. With the
  // id and the length itself the field takes 11 bytes.
  Put16(out, 7);
  Put16(out, 2);
  out += "AE";
  out += static_cast<char>(3);
  Put16(out, kMethodDeflate);
}

// AES-CTR as WinZip AES has it, with the HMAC over what it produced.
class AesStream {
 public:
  // The handles are tested because Start can fail before all of them exist.
  ~AesStream() {
    if (cipher_ != nullptr) EVP_CIPHER_CTX_free(cipher_);
    if (mac_ != nullptr) EVP_MAC_CTX_free(mac_);
    if (hmac_ != nullptr) EVP_MAC_free(hmac_);
    OPENSSL_cleanse(keys_.data(), keys_.size());
    OPENSSL_cleanse(block_.data(), block_.size());
  }

  // The salt and the password verifier, written before the data.
  Result<std::string> Start(const std::string& password) {
    std::array<unsigned char, kSaltLen> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Fail(Errorf("zip: no random salt"));
    // One derivation fills all 66 bytes of keys_: 0-31 the AES key, 32-63 the HMAC key, 64-65 the
    // verifier.
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                               static_cast<int>(salt.size()), kPbkdf2Rounds, static_cast<int>(keys_.size()),
                               keys_.data()) != 1) {
      return Fail(Errorf("zip: key derivation failed"));
    }
    cipher_ = EVP_CIPHER_CTX_new();
    hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = hmac_ == nullptr ? nullptr : EVP_MAC_CTX_new(hmac_);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (cipher_ == nullptr || mac_ == nullptr ||
        EVP_EncryptInit_ex(cipher_, EVP_aes_256_ecb(), nullptr, keys_.data(), nullptr) != 1 ||
        EVP_MAC_init(mac_, keys_.data() + 32, 32, params) != 1) {
      return Fail(Errorf("zip: cipher set-up failed"));
    }
    EVP_CIPHER_CTX_set_padding(cipher_, 0);
    // 18 bytes: the salt, then the two verifier bytes. They do not pass through Apply, so the
    // authentication code does not cover them.
    std::string head(kSaltLen + 2, '\0');
    std::memcpy(head.data(), salt.data(), kSaltLen);
    std::memcpy(head.data() + kSaltLen, keys_.data() + 64, 2);
    return head;
  }

  // Encrypts in place and adds the result to the authentication code.
  Status Apply(char* data, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (used_ == block_.size()) {
        // Whole blocks at once where they fit, so the cipher runs over long spans.
        const size_t whole = (n - i) / 16;
        if (whole > 0) {
          if (auto st = Stream(data + i, whole); !st) return st;
          i += whole * 16;
          continue;
        }
        if (auto st = NextBlock(); !st) return st;
      }
      while (i < n && used_ < block_.size()) data[i++] ^= static_cast<char>(block_[used_++]);
    }
    // Runs after the XOR, since the code is taken over the ciphertext and not over the compressed
    // input.
    if (EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(data), n) != 1) {
      return Fail(Errorf("zip: authentication failed"));
    }
    return Ok();
  }

  // SHA-1 yields 20 bytes, of which the first 10 are kept.
  Result<std::string> Finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> code{};
    size_t len = 0;
    if (EVP_MAC_final(mac_, code.data(), &len, code.size()) != 1 || len < kAuthLen)
      return Fail(Errorf("zip: authentication failed"));
    return std::string(reinterpret_cast<const char*>(code.data()), kAuthLen);
  }

 private:
  void CounterBlock(unsigned char* out) {
    // Raised before use, so the first block holds 1. Only the low 8 bytes carry the counter: block
    // 256 starts 00 01 and the rest is zero.
    ++counter_;
    std::memset(out, 0, 16);
    for (int k = 0; k < 8; ++k) out[k] = static_cast<unsigned char>((counter_ >> (8 * k)) & 0xFF);
  }
  Status NextBlock() {
    unsigned char in[16];
    CounterBlock(in);
    int len = 0;
    if (EVP_EncryptUpdate(cipher_, block_.data(), &len, in, 16) != 1) return Fail(Errorf("zip: encryption failed"));
    used_ = 0;
    return Ok();
  }
  // `blocks` whole blocks of keystream over `data`.
  Status Stream(char* data, size_t blocks) {
    pad_.resize(blocks * 16);
    for (size_t b = 0; b < blocks; ++b) CounterBlock(pad_.data() + b * 16);
    int len = 0;
    if (EVP_EncryptUpdate(cipher_, pad_.data(), &len, pad_.data(), static_cast<int>(pad_.size())) != 1) {
      return Fail(Errorf("zip: encryption failed"));
    }
    for (size_t k = 0; k < pad_.size(); ++k) data[k] ^= static_cast<char>(pad_[k]);
    return Ok();
  }

  std::array<unsigned char, 66> keys_{};  // AES key, HMAC key, verifier
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC* hmac_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  uint64_t counter_ = 0;
  std::array<unsigned char, 16> block_{};
  // 16 means that no keystream is left, which makes the first Apply start with a new block.
  size_t used_ = 16;
  std::vector<unsigned char> pad_;
};

// What the directory needs to know of an entry. One is kept for every finished entry until the
// writer goes, so memory grows with the number of entries and their names, not with their data.
struct Central {
  std::string name;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool zip64_local = false;
};

}  // namespace

// The writer's whole state: the output buffer, the entry in progress and the records of the
// finished ones. Its helpers report failures through `failed`, which is never reset.
struct ZipWriter::State {
  ZipSink sink;
  std::string password;
  std::string buf;
  uint64_t flushed = 0;  // bytes handed to the sink
  // A Status is true on success, so `!failed` below reads "the writer has failed".
  Status failed = Ok();
  bool closed = false;

  // The entry being written.
  bool open = false;
  Central entry;
  z_stream z{};
  // True while `z` holds zlib memory. Finish releases it on the normal path; the destructor does
  // so when a failure left the entry half done.
  bool z_ready = false;
  std::unique_ptr<AesStream> aes;
  std::vector<char> out = std::vector<char>(kChunk);

  std::vector<Central> done;

  ~State() {
    if (z_ready) deflateEnd(&z);
    OPENSSL_cleanse(password.data(), password.size());
  }

  // The offset of the next byte from the start of the archive, counting bytes still in the buffer:
  // 262144 flushed and 100 buffered give 262244.
  [[nodiscard]] uint64_t Position() const { return flushed + buf.size(); }

  // After a failed sink call the buffer is kept and not sent again; every later call returns the
  // stored failure.
  Status Flush() {
    if (!failed) return failed;
    if (buf.empty()) return Ok();
    Status st = sink(buf);
    if (!st) {
      failed = st;
      return st;
    }
    flushed += buf.size();
    buf.clear();
    return Ok();
  }
  Status Emit(std::string_view data) {
    if (!failed) return failed;
    buf.append(data);
    if (buf.size() >= kFlushAt) return Flush();
    return Ok();
  }
  Status Fails(Error e) {
    failed = Fail(std::move(e));
    return failed;
  }

  // Compressed bytes out of the compressor, encrypted where asked, into the buffer.
  Status Drain(int flush) {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Fails(Errorf("zip: compression failed"));
      const size_t n = out.size() - z.avail_out;
      if (n > 0) {
        if (aes) {
          if (auto st = aes->Apply(out.data(), n); !st) return Fails(st.error());
        }
        // Counts bytes as they stand in the archive; the salt, verifier and authentication code
        // are added elsewhere. 100 bytes of Deflate output thus become 18 + 100 + 10 = 128 for an
        // encrypted entry.
        entry.compressed += n;
        if (auto st = Emit(std::string_view(out.data(), n)); !st) return st;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return Ok();
      } else if (z.avail_in == 0 && z.avail_out != 0) {
        return Ok();
      }
    }
  }

  Status Finish() {
    if (!open) return Ok();
    // Cleared first, so a second call after a failure returns Ok here. Begin and Close therefore
    // test `failed` themselves after calling this.
    open = false;
    // A writer that failed compresses nothing more: its entry is lost with the archive.
    if (!failed) return failed;
    if (auto st = Drain(Z_FINISH); !st) return st;
    deflateEnd(&z);
    z_ready = false;
    if (aes) {
      auto code = aes->Finish();
      aes.reset();
      if (!code) return Fails(code.error());
      entry.compressed += code->size();
      if (auto st = Emit(*code); !st) return st;
      // AE-2 leaves the checksum out, so a short file's checksum cannot betray its content; longer entries keep
      // it, since libzip (the reader of our imports) checks it on every AE-2 entry of 20 bytes or more.
      if (entry.size < 20) entry.crc = 0;
    }
    std::string d;
    Put32(d, 0x08074b50);
    Put32(d, entry.crc);
    // The descriptor is 24 bytes with 64-bit sizes and 16 without. The directory applies the same
    // test to the same values, so both agree on the form.
    if (entry.zip64_local || entry.compressed >= kMax32 || entry.size >= kMax32) {
      Put64(d, entry.compressed);
      Put64(d, entry.size);
    } else {
      Put32(d, static_cast<uint32_t>(entry.compressed));
      Put32(d, static_cast<uint32_t>(entry.size));
    }
    if (auto st = Emit(d); !st) return st;
    done.push_back(std::move(entry));
    entry = Central{};
    return Ok();
  }
};

// Keeps a reference: the body writer must outlive the ZipWriter that holds this sink.
ZipSink BodyWriterSink(http::BodyWriter& out) {
  return [&out](std::string_view data) { return out.Write(data); };
}

ZipSink FdSink(int fd) {
  return [fd](std::string_view data) { return WriteAll(fd, data); };
}

ZipWriter::ZipWriter(ZipSink sink, std::string password) : s_(std::make_unique<State>()) {
  s_->sink = std::move(sink);
  s_->password = std::move(password);
  // Emit adds to a buffer below kFlushAt and Drain passes at most kChunk, so compressed data never
  // makes the buffer grow.
  s_->buf.reserve(kFlushAt + kChunk + 64);
}

ZipWriter::~ZipWriter() = default;

// Leaves out what is still buffered, so it can be 0 after small entries were written.
uint64_t ZipWriter::Written() const { return s_->flushed; }

Status ZipWriter::Begin(std::string_view name, int64_t size_hint) {
  State& s = *s_;
  if (s.closed) return Fail(Errorf("zip: writer closed"));
  if (auto st = s.Finish(); !st) return st;
  if (!s.failed) return s.failed;
  // The header stores the length in 16 bits. This refusal is not stored in `failed`: the entry
  // before is already finished, and another Begin may follow.
  if (name.empty() || name.size() > 0xFFFF)
    return Fail(Errorf(fmt::format("zip: invalid entry name length {}", name.size())));
  Central& e = s.entry;
  e.name = std::string(name);
  e.offset = s.Position();
  // A negative hint means unknown and takes the short form. The choice must be made now, before
  // the real size is known.
  e.zip64_local = size_hint >= 0 && static_cast<uint64_t>(size_hint) >= kBig;
  // A plain ASCII name without a password gives 0x0008; a non-ASCII name with one gives 0x0809.
  e.flags = kFlagDescriptor | (IsAscii(name) ? 0 : kFlagUtf8) | (s.password.empty() ? 0 : kFlagEncrypted);
  // Negative window bits select raw Deflate, without the zlib header and trailer that a zip entry
  // must not contain.
  if (deflateInit2(&s.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return s.Fails(Errorf("zip: compressor set-up failed"));
  }
  s.z_ready = true;
  e.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));

  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, e.zip64_local ? kVersion45 : kVersion20);
  Put16(h, e.flags);
  Put16(h, s.password.empty() ? kMethodDeflate : kMethodAes);
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, 0);  // checksum and sizes follow in the data descriptor
  Put32(h, e.zip64_local ? kMax32 : 0);
  Put32(h, e.zip64_local ? kMax32 : 0);
  Put16(h, static_cast<uint16_t>(name.size()));
  std::string extra;
  // The two sizes are zero here because the descriptor brings the real ones.
  if (e.zip64_local) {
    Put16(extra, 0x0001);
    Put16(extra, 16);
    Put64(extra, 0);
    Put64(extra, 0);
  }
  if (!s.password.empty()) PutAesExtra(extra);
  Put16(h, static_cast<uint16_t>(extra.size()));
  h += name;
  h += extra;
  if (auto st = s.Emit(h); !st) return st;
  s.open = true;
  if (!s.password.empty()) {
    s.aes = std::make_unique<AesStream>();
    auto head = s.aes->Start(s.password);
    if (!head) return s.Fails(head.error());
    e.compressed += head->size();
    if (auto st = s.Emit(*head); !st) return st;
  }
  return Ok();
}

// The checksum and the size are taken from the plain data, before compression. Empty data changes
// nothing and succeeds.
Status ZipWriter::Write(std::string_view data) {
  State& s = *s_;
  if (!s.failed) return s.failed;
  if (!s.open) return Fail(Errorf("zip: no entry begun"));
  s.entry.size += data.size();
  while (!data.empty()) {
    // zlib counts in 32-bit pieces.
    const size_t piece = std::min<size_t>(data.size(), size_t{1} << 30);
    s.entry.crc = static_cast<uint32_t>(
        crc32(s.entry.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(piece)));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.z.avail_in = static_cast<uInt>(piece);
    if (auto st = s.Drain(Z_NO_FLUSH); !st) {
      // The input is the caller's and lives only through this call: what the compressor has not taken of it is
      // dropped, never read later.
      s.z.next_in = nullptr;
      s.z.avail_in = 0;
      return st;
    }
    data.remove_prefix(piece);
  }
  return Ok();
}

// Leaves the entry open after the last read, so its descriptor is written by the next Begin or by
// Close.
Status ZipWriter::AddFile(std::string_view name, File& file, int64_t size_hint) {
  if (auto st = Begin(name, size_hint); !st) return st;
  std::vector<char> chunk(size_t{256} << 10);
  for (;;) {
    auto n = file.Read(chunk.data(), chunk.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (auto st = Write(std::string_view(chunk.data(), *n)); !st) return st;
  }
}

Status ZipWriter::Close() {
  State& s = *s_;
  if (s.closed) return s.failed;
  // Set before any work, so a second Close only returns the stored outcome and Begin refuses new
  // entries.
  s.closed = true;
  if (auto st = s.Finish(); !st) return st;
  if (!s.failed) return s.failed;
  const uint64_t cd_start = s.Position();
  for (const Central& e : s.done) {
    const bool big_sizes = e.zip64_local || e.compressed >= kMax32 || e.size >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    std::string extra;
    if (big_sizes || big_offset) {
      std::string z64;
      // Holds only the values whose 32-bit fields are set to 0xFFFFFFFF, in the fixed order size,
      // compressed size, offset. A 10-byte entry at offset 5 GiB gets 8 bytes here, the offset
      // alone.
      if (big_sizes) {
        Put64(z64, e.size);
        Put64(z64, e.compressed);
      }
      if (big_offset) Put64(z64, e.offset);
      Put16(extra, 0x0001);
      Put16(extra, static_cast<uint16_t>(z64.size()));
      extra += z64;
    }
    const bool aes = (e.flags & kFlagEncrypted) != 0;
    if (aes) PutAesExtra(extra);
    std::string h;
    Put32(h, 0x02014b50);
    Put16(h, kVersion20);  // made by: FAT host, 2.0
    Put16(h, big_sizes || big_offset ? kVersion45 : kVersion20);
    Put16(h, e.flags);
    Put16(h, aes ? kMethodAes : kMethodDeflate);
    Put16(h, 0);
    Put16(h, 0);
    Put32(h, e.crc);
    Put32(h, big_sizes ? kMax32 : static_cast<uint32_t>(e.compressed));
    Put32(h, big_sizes ? kMax32 : static_cast<uint32_t>(e.size));
    Put16(h, static_cast<uint16_t>(e.name.size()));
    Put16(h, static_cast<uint16_t>(extra.size()));
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    Put32(h, 0);  // external attributes
    Put32(h, big_offset ? kMax32 : static_cast<uint32_t>(e.offset));
    h += e.name;
    h += extra;
    if (auto st = s.Emit(h); !st) return st;
  }
  const uint64_t cd_end = s.Position();
  const uint64_t cd_size = cd_end - cd_start;
  const uint64_t count = s.done.size();
  // The limits count as too large themselves, since 0xFFFF and 0xFFFFFFFF mean "look in the Zip64
  // record": 65534 entries still fit the short form, 65535 do not.
  const bool zip64 = count >= 0xFFFF || cd_size >= kMax32 || cd_start >= kMax32;
  std::string t;
  if (zip64) {
    Put32(t, 0x06064b50);
    // The record's length after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    Put64(t, 44);
    Put16(t, kVersion45);
    Put16(t, kVersion45);
    Put32(t, 0);
    Put32(t, 0);
    Put64(t, count);
    Put64(t, count);
    Put64(t, cd_size);
    Put64(t, cd_start);
    Put32(t, 0x07064b50);  // locator
    Put32(t, 0);
    // The Zip64 record directly follows the directory, so it starts at cd_end.
    Put64(t, cd_end);
    Put32(t, 1);
  }
  Put32(t, 0x06054b50);
  Put16(t, 0);
  Put16(t, 0);
  Put16(t, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
  Put16(t, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
  Put32(t, zip64 ? kMax32 : static_cast<uint32_t>(cd_size));
  Put32(t, zip64 ? kMax32 : static_cast<uint32_t>(cd_start));
  Put16(t, 0);
  if (auto st = s.Emit(t); !st) return st;
  // Emit passes data on only from kFlushAt bytes, so without this the tail of the archive would
  // stay in the buffer.
  return s.Flush();
}

}  // namespace core::media
