// Named bitmap resources built into the program. Names are looked up without
// regard to case. Bitmaps are OS/2 1.x files ("BM", 12-byte info header).
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <span>

namespace forms {

// Registers `bytes` (kept by reference: static data) under `name`.
void RegisterBitmap(const QString& name, std::span<const uint8_t> bytes);
// The registered bytes, or an empty span.
std::span<const uint8_t> BitmapResource(const QString& name);
// Decodes a registered bitmap; a null pixmap for an unknown name or a
// malformed file.
QPixmap LoadBitmap(const QString& name);
// Decodes an OS/2 1.x bitmap with 1, 4 or 8 bits per pixel; a null image
// when the bytes are not one.
QImage DecodeOs2Bitmap(std::span<const uint8_t> bytes);

}  // namespace forms
