/*
 * Draws the program's icons and list images in code instead of loading them. Disc makes each
 * picture, a single-colour disc on a transparent square. IconOf wraps a disc as an icon, and
 * ListOf collects discs into a new image list, where the order of the colours sets each image's
 * index.
 */
#include "apps/notifier/tray/gui/gui_images.hpp"

#include <wx/bitmap.h>

namespace hya::notifier {

namespace {

// A disc of colour on a transparent square of size pixels.
wxBitmap Disc(int size, const wxColour& colour) {
  wxImage image(size, size);
  image.InitAlpha();
  const double r = size / 2.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = x + 0.5 - r, dy = y + 0.5 - r;
      // A pixel is opaque when its centre lies within radius r-0.5. For size 16, pixel (8,8) at
      // offset (0.5,0.5) is inside, while the corner pixel (0,0) at (-7.5,-7.5) is not.
      const bool inside = dx * dx + dy * dy <= (r - 0.5) * (r - 0.5);
      image.SetRGB(x, y, colour.Red(), colour.Green(), colour.Blue());
      image.SetAlpha(x, y, inside ? 255 : 0);
    }
  }
  return wxBitmap(image);
}

wxIcon IconOf(const wxBitmap& bitmap) {
  wxIcon icon;
  icon.CopyFromBitmap(bitmap);
  return icon;
}

const wxColour kProgramColour(0x1E, 0x5A, 0xA8);

wxImageList* ListOf(std::initializer_list<wxColour> colours) {
  // An unmasked 16 by 16 list, owned by the caller.
  auto* list = new wxImageList(16, 16, false, int(colours.size()));
  for (const wxColour& colour : colours) list->Add(Disc(16, colour));
  return list;
}

}  // namespace

wxIconBundle ProgramIcons() {
  wxIconBundle icons;
  icons.AddIcon(IconOf(Disc(16, kProgramColour)));
  icons.AddIcon(IconOf(Disc(32, kProgramColour)));
  return icons;
}

wxIcon TrayIconImage() { return IconOf(Disc(22, kProgramColour)); }

wxImageList* StatusImages() {
  return ListOf({wxColour(0x2E, 0xA0, 0x43), wxColour(0x9A, 0xC8, 0x3C), wxColour(0xD0, 0x30, 0x30),
                 wxColour(0x90, 0x90, 0x90), wxColour(0x50, 0x50, 0x50), kProgramColour, wxColour(0x6A, 0x3D, 0x9A),
                 wxColour(0x00, 0x8B, 0x8B), wxColour(0xE0, 0x90, 0x20)});
}

wxImageList* EventKindImages() { return ListOf({wxColour(0xD0, 0x30, 0x30), wxColour(0xE0, 0x90, 0x20)}); }

}  // namespace hya::notifier
