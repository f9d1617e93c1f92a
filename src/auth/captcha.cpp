#include "auth/captcha.h"

#include <gd.h>
#include <gdfontg.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace core::auth::captcha {
namespace {

// The faces tried in order; without any of them the digits are drawn with the built-in bitmap font, scaled up.
constexpr std::array<const char*, 3> kFonts = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

const char* FontFile() {
  static const char* found = [] () -> const char* {
    for (const char* f : kFonts) {
      std::error_code ec;
      if (std::filesystem::exists(f, ec)) return f;
    }
    return nullptr;
  }();
  return found;
}

// Random bytes from the secure source.
Status Fill(unsigned char* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) return Fail(Errorf("failed to read random bytes"));
  return Ok();
}

// Uniform random numbers below a bound from one buffer of random bytes.
class Dice {
 public:
  Status Init() { return Fill(buf_.data(), buf_.size()); }
  int Below(int bound) {
    if (bound <= 1) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Next();
    return static_cast<int>(v % static_cast<uint32_t>(bound));
  }
  // In [-1, 1].
  double Signed() { return (Below(20001) - 10000) / 10000.0; }

 private:
  unsigned char Next() {
    if (pos_ == buf_.size()) {
      if (!Fill(buf_.data(), buf_.size())) return 0;
      pos_ = 0;
    }
    return buf_[pos_++];
  }
  std::array<unsigned char, 512> buf_{};
  size_t pos_ = 0;
};

struct ImageDeleter {
  void operator()(gdImage* im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

// One digit with the built-in font: drawn small, then scaled into its cell.
void DrawBitmapDigit(gdImage* im, char digit, int x, int y, int w, int h, int color) {
  gdFontPtr font = gdFontGetGiant();
  Image small(gdImageCreateTrueColor(font->w, font->h));
  if (!small) return;
  const int clear = gdImageColorAllocateAlpha(small.get(), 0, 0, 0, gdAlphaTransparent);
  gdImageSaveAlpha(small.get(), 1);
  gdImageAlphaBlending(small.get(), 0);
  gdImageFilledRectangle(small.get(), 0, 0, font->w, font->h, clear);
  gdImageChar(small.get(), font, 0, 0, static_cast<unsigned char>(digit), color);
  gdImageAlphaBlending(im, 1);
  gdImageCopyResampled(im, small.get(), x, y, 0, 0, w, h, font->w, font->h);
}

}  // namespace

Result<Drawn> Draw() {
  Dice dice;
  if (auto st = dice.Init(); !st) return Fail(st.error());
  Drawn out;
  for (int i = 0; i < kDigits; ++i) out.answer.push_back(static_cast<char>('0' + dice.Below(10)));

  Image im(gdImageCreateTrueColor(kWidth, kHeight));
  if (!im) return Fail(Errorf("验证码图片生成失败"));
  const int bg = gdImageColorAllocate(im.get(), 235 + dice.Below(20), 235 + dice.Below(20), 235 + dice.Below(20));
  gdImageFilledRectangle(im.get(), 0, 0, kWidth - 1, kHeight - 1, bg);

  const int cell = kWidth / kDigits;
  const char* font = FontFile();
  for (int i = 0; i < kDigits; ++i) {
    const int color = gdImageColorAllocate(im.get(), dice.Below(120), dice.Below(120), dice.Below(120));
    const double angle = kMaxSkew * 0.5 * dice.Signed();  // radians
    const int x = i * cell + 4 + dice.Below(cell / 4);
    bool drawn = false;
    if (font != nullptr) {
      int brect[8];
      char text[2] = {out.answer[i], 0};
      const double size = 30 + dice.Below(10);
      const int baseline = kHeight / 2 + 16 + dice.Below(12) - 6;
      drawn = gdImageStringFT(im.get(), brect, color, const_cast<char*>(font), size, angle, x, baseline, text) ==
              nullptr;
    }
    if (!drawn) DrawBitmapDigit(im.get(), out.answer[i], x, 10 + dice.Below(14), cell - 10, kHeight - 30, color);
  }
  // Noise: a few dots and two thin curves through the digits.
  for (int i = 0; i < kNoiseDots; ++i) {
    const int color = gdImageColorAllocate(im.get(), dice.Below(200), dice.Below(200), dice.Below(200));
    const int r = 3 + dice.Below(4);
    gdImageFilledEllipse(im.get(), dice.Below(kWidth), dice.Below(kHeight), r, r, color);
  }
  for (int line = 0; line < 2; ++line) {
    const int color = gdImageColorAllocate(im.get(), dice.Below(160), dice.Below(160), dice.Below(160));
    const double phase = dice.Signed() * 3.14;
    const double amp = 8 + dice.Below(10);
    const int mid = kHeight / 3 + dice.Below(kHeight / 3);
    int px = 0;
    int py = mid + static_cast<int>(amp * std::sin(phase));
    for (int x = 4; x < kWidth; x += 4) {
      const int y = mid + static_cast<int>(amp * std::sin(phase + x / 30.0));
      gdImageLine(im.get(), px, py, x, y, color);
      px = x;
      py = y;
    }
  }

  int size = 0;
  void* png = gdImagePngPtr(im.get(), &size);
  if (png == nullptr || size <= 0) return Fail(Errorf("验证码图片编码失败"));
  out.png.assign(static_cast<const char*>(png), static_cast<size_t>(size));
  gdFree(png);
  return out;
}

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (auto st = Fill(b, sizeof b); !st) return Fail(st.error());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

bool IsUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace core::auth::captcha
