/*
 * Keeps a process-wide table of bitmap bytes by name and turns an entry into a Qt image on
 * request. LoadBitmap looks the bytes up and hands them to the decoder; an unknown name gives an
 * empty span, which fails the decoder's size check and so ends as a null pixmap. The table's mutex
 * covers the map, not the bytes, which must outlive their registration. Nothing decoded is cached.
 */
#include "forms/resources.h"

#include <map>
#include <mutex>

namespace forms {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<QString, std::span<const uint8_t>> bitmaps;  // keyed by upper-case name
};

Registry& registry() {
  static Registry r;
  return r;
}

uint32_t u16(std::span<const uint8_t> b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t u32(std::span<const uint8_t> b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

}  // namespace

void RegisterBitmap(const QString& name, std::span<const uint8_t> bytes) {
  std::lock_guard lock(registry().mutex);
  registry().bitmaps[name.toUpper()] = bytes;
}

std::span<const uint8_t> BitmapResource(const QString& name) {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().bitmaps.find(name.toUpper());
  return it == registry().bitmaps.end() ? std::span<const uint8_t>{} : it->second;
}

QImage DecodeOs2Bitmap(std::span<const uint8_t> b) {
  // File header 14 bytes, info header 12: size, width, height (16-bit each),
  // planes, bits per pixel; then a palette of 3-byte BGR entries.
  constexpr size_t kFileHeader = 14, kInfoHeader = 12;
  if (b.size() < kFileHeader + kInfoHeader || b[0] != 'B' || b[1] != 'M') return {};
  if (u32(b, 14) != kInfoHeader) return {};
  const uint32_t bits_offset = u32(b, 10);
  const int width = static_cast<int>(u16(b, 18));
  const int height = static_cast<int>(u16(b, 20));
  const uint32_t planes = u16(b, 22);
  const uint32_t bpp = u16(b, 24);
  if (planes != 1 || (bpp != 1 && bpp != 4 && bpp != 8) || width == 0 || height == 0) return {};
  const size_t colours = size_t{1} << bpp;
  const size_t palette_at = kFileHeader + kInfoHeader;
  // The palette must end before the pixels start: at 4 bits, 26 + 3 * 16 = 74. With the size check
  // below, this keeps the reads in the loops inside `b`.
  if (palette_at + 3 * colours > bits_offset) return {};
  // Rows are padded to 4 bytes: 9 pixels at 4 bits are 36 bits, (36 + 31) / 32 = 2 words, 8 bytes.
  const size_t stride = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
  if (bits_offset > b.size() || b.size() - bits_offset < stride * static_cast<size_t>(height)) {
    return {};
  }
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom-up.
    const size_t row = bits_offset + stride * static_cast<size_t>(height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const size_t bit = static_cast<size_t>(x) * bpp;
      const uint8_t byte = b[row + bit / 8];
      // The leftmost pixel sits in the highest bits: at 4 bits, x = 3 gives bit 12, byte 1, shift
      // 0, the low nibble.
      const unsigned index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
      const size_t entry = palette_at + 3 * index;
      image.setPixel(x, y, qRgb(b[entry + 2], b[entry + 1], b[entry]));
    }
  }
  return image;
}

QPixmap LoadBitmap(const QString& name) {
  const QImage image = DecodeOs2Bitmap(BitmapResource(name));
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

}  // namespace forms
