/*
 * Converts the drawing's twips into 96-DPI pixels and draws with GDI. GdiFonts keeps each font it
 * creates, keyed by face and point size. GdiTextMeasurer measures text on its own memory device
 * context using those same fonts, so measured and drawn text agree. GdiPictures loads the resource
 * bitmaps once as 32-bit copies. GdiCanvas paints rectangles, pictures and clipped, aligned text
 * onto a device context it is given; it borrows the pictures and the measurer, which must outlive
 * it.
 */
#include "platform/win32/window_canvas.h"

#include <cmath>

#include "platform/win32/window_resources.h"

namespace tolvane {

namespace {

constexpr int kDpi = 96;

COLORREF ToColorRef(Rgb colour) {
  return RGB(colour.r, colour.g, colour.b);
}

// The right and bottom edges are rounded from left + width in twips, not from a rounded width, so
// rectangles that touch in twips also touch in pixels; left 7 and width 15 give 0 and 22/15 =
// 1.47, so 1.
RECT ToPixels(const Rect& rect) {
  return RECT{TwipsToPixels(rect.left), TwipsToPixels(rect.top),
              TwipsToPixels(rect.left + rect.width), TwipsToPixels(rect.top + rect.height)};
}

// A top-down 32-bit copy of a bitmap: 1-bit pictures then draw their palette colours, and every
// picture goes through the same transparent blit.
HBITMAP ToColourBitmap(HBITMAP original, SIZE size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = size.cx;
  info.bmiHeader.biHeight = -size.cy;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP copy = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (copy == nullptr) return nullptr;
  HDC from = CreateCompatibleDC(nullptr);
  HDC to = CreateCompatibleDC(nullptr);
  HGDIOBJ old_from = SelectObject(from, original);
  HGDIOBJ old_to = SelectObject(to, copy);
  BitBlt(to, 0, 0, size.cx, size.cy, from, 0, 0, SRCCOPY);
  SelectObject(from, old_from);
  SelectObject(to, old_to);
  DeleteDC(from);
  DeleteDC(to);
  return copy;
}

// The default GUI font at the size it has at 96 DPI. Where the system does not scale this
// unaware window but does scale its stock fonts (Wine), the scaled font would overflow the
// labels, whose boxes stay in pixels of 96 DPI.
HFONT DefaultFontAt96Dpi() {
  LOGFONTW description{};
  // If the stock font cannot be described, the caller falls back to the stock font itself.
  if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(description), &description) == 0) {
    return nullptr;
  }
  HDC screen = GetDC(nullptr);
  // Without a screen context the DPI is taken as 96, so the height stays as it is.
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : kDpi;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  // MulDiv rounds the scaled height; for example, -16 at 120 DPI becomes -16 * 96 / 120 = -12.8,
  // so -13. At 96 DPI the height is unchanged.
  if (dpi > 0) description.lfHeight = MulDiv(description.lfHeight, kDpi, dpi);
  return CreateFontIndirectW(&description);
}

}  // namespace

int TwipsToPixels(float twips) {
  // Rounds half away from zero: 22 twips is 1.47, so 1 pixel, and 23 twips is 1.53, so 2.
  return static_cast<int>(std::lround(twips / kWin32TwipsPerPixel));
}

GdiFonts::~GdiFonts() {
  for (auto& [key, font] : created_) DeleteObject(font);
}

// Fonts are looked up by face and points, so each pair is created only once and kept until the
// cache is destroyed.
HFONT GdiFonts::Get(const Font& font) {
  const auto key = std::make_pair(font.face, font.points);
  if (auto found = created_.find(key); found != created_.end()) return found->second;
  if (font.face.empty()) {
    HFONT created = DefaultFontAt96Dpi();
    // The stock font is returned without being stored, so the destructor never deletes it and the
    // next call tries again.
    if (created == nullptr) return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    created_.emplace(key, created);
    return created;
  }
  const std::wstring face(font.face.begin(), font.face.end());
  // A negative height asks for the character height in pixels; 9 points gives -MulDiv(9, 96, 72) =
  // -12.
  HFONT created = CreateFontW(-MulDiv(font.points, kDpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                              FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                              DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
  if (created == nullptr) return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  created_.emplace(key, created);
  return created;
}

GdiTextMeasurer::GdiTextMeasurer() : dc_(CreateCompatibleDC(nullptr)) {}

GdiTextMeasurer::~GdiTextMeasurer() {
  if (dc_ != nullptr) DeleteDC(dc_);
}

// Selects the font only for the measurement and puts the previous object back, so the caller's
// context is left as it was. A failed measurement gives a zero size.
SIZE GdiTextMeasurer::MeasurePixels(HDC dc, HFONT font, std::u16string_view text) {
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  const std::wstring wide(text.begin(), text.end());
  if (!GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size)) size = {};
  if (wide.empty()) {
    // A label with no text still has the font's line height.
    TEXTMETRICW metrics{};
    if (GetTextMetricsW(dc, &metrics)) size.cy = metrics.tmHeight;
  }
  SelectObject(dc, old);
  return size;
}

TextSize GdiTextMeasurer::Measure(const Font& font, std::u16string_view text) const {
  const SIZE size = MeasurePixels(dc_, fonts_.Get(font), text);
  // Pixels times 15 gives twips; for example, 40 pixels wide is 600 twips.
  return TextSize{static_cast<float>(size.cx * kWin32TwipsPerPixel),
                  static_cast<float>(size.cy * kWin32TwipsPerPixel)};
}

GdiPictures::GdiPictures(HINSTANCE instance) {
  for (std::size_t i = 0; i < kCount; ++i) {
    // Picture i is the resource IDB_FIRST_PICTURE + i. A resource that does not load leaves a null
    // bitmap and a zero size.
    HANDLE loaded = LoadImageW(instance, MAKEINTRESOURCEW(IDB_FIRST_PICTURE + i), IMAGE_BITMAP, 0,
                               0, LR_CREATEDIBSECTION);
    if (loaded == nullptr) continue;
    HBITMAP original = static_cast<HBITMAP>(loaded);
    BITMAP description{};
    GetObjectW(original, sizeof(description), &description);
    // The height is taken as absolute because bmHeight is negative for top-down bitmaps.
    const SIZE size{description.bmWidth, std::abs(description.bmHeight)};
    bitmaps_[i] = ToColourBitmap(original, size);
    sizes_[i] = bitmaps_[i] != nullptr ? size : SIZE{};
    DeleteObject(original);
  }
}

GdiPictures::~GdiPictures() {
  for (HBITMAP bitmap : bitmaps_) {
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
}

HBITMAP GdiPictures::Get(PictureId picture) const {
  const auto index = static_cast<std::size_t>(picture);
  // An id past the table gives null, just as a picture that failed to load does.
  return index < kCount ? bitmaps_[index] : nullptr;
}

SIZE GdiPictures::SizeOf(PictureId picture) const {
  const auto index = static_cast<std::size_t>(picture);
  return index < kCount ? sizes_[index] : SIZE{};
}

GdiCanvas::GdiCanvas(HDC dc, const GdiPictures& pictures, const GdiTextMeasurer& measurer)
    : dc_(dc), source_(CreateCompatibleDC(dc)), pictures_(pictures), measurer_(measurer) {}

GdiCanvas::~GdiCanvas() {
  if (source_ != nullptr) DeleteDC(source_);
}

TextSize GdiCanvas::Measure(const Font& font, std::u16string_view text) const {
  return measurer_.Measure(font, text);
}

void GdiCanvas::FillRect(const Rect& rect, Rgb colour) {
  const RECT pixels = ToPixels(rect);
  // A brush is created and deleted for each fill.
  HBRUSH brush = CreateSolidBrush(ToColorRef(colour));
  ::FillRect(dc_, &pixels, brush);
  DeleteObject(brush);
}

void GdiCanvas::DrawPicture(PictureId picture, float left, float top,
                            std::optional<Rgb> transparent) {
  HBITMAP bitmap = pictures_.Get(picture);
  if (bitmap == nullptr || source_ == nullptr) return;
  const SIZE size = pictures_.SizeOf(picture);
  const int x = TwipsToPixels(left);
  const int y = TwipsToPixels(top);
  HGDIOBJ old = SelectObject(source_, bitmap);
  if (transparent) {
    TransparentBlt(dc_, x, y, size.cx, size.cy, source_, 0, 0, size.cx, size.cy,
                   ToColorRef(*transparent));
  } else {
    BitBlt(dc_, x, y, size.cx, size.cy, source_, 0, 0, SRCCOPY);
  }
  SelectObject(source_, old);
}

void GdiCanvas::DrawText(std::u16string_view text, const Font& font, Rgb colour, TextAlign align,
                         const Rect& box, const Rect& clip) {
  const RECT place = ToPixels(box);
  const RECT cut = ToPixels(clip);
  // An empty clip rectangle or empty text draws nothing.
  if (cut.right <= cut.left || cut.bottom <= cut.top || text.empty()) return;
  HFONT gdi_font = measurer_.fonts().Get(font);
  const SIZE extent = GdiTextMeasurer::MeasurePixels(dc_, gdi_font, text);
  int x = place.left;
  if (align == TextAlign::kCenter) {
    // Centring a 40-pixel text in a 100-pixel box gives x = left + 30. Text wider than the box
    // starts left of it, and the clip bounds what shows.
    x = place.left + (place.right - place.left - extent.cx) / 2;
  } else if (align == TextAlign::kRight) {
    x = place.right - extent.cx;
  }

  // SaveDC and RestoreDC undo the clip, font, colours and alignment set here, so later drawing on
  // the same context is unaffected.
  const int saved = SaveDC(dc_);
  IntersectClipRect(dc_, cut.left, cut.top, cut.right, cut.bottom);
  SelectObject(dc_, gdi_font);
  SetBkMode(dc_, TRANSPARENT);
  SetTextColor(dc_, ToColorRef(colour));
  SetTextAlign(dc_, TA_LEFT | TA_TOP | TA_NOUPDATECP);
  const std::wstring wide(text.begin(), text.end());
  ExtTextOutW(dc_, x, place.top, 0, nullptr, wide.c_str(), static_cast<UINT>(wide.size()), nullptr);
  RestoreDC(dc_, saved);
}

}  // namespace tolvane
