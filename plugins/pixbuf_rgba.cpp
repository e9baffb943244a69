/*
 * Copies a pixbuf into tightly packed four-byte pixels, adding full alpha where the source has
 * none.
 */
#include "plugins/pixbuf_rgba.hpp"

namespace halvi::plugins {

ImageResource pixbuf_to_rgba(GdkPixbuf* pixbuf) {
  ImageResource out;
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Unsupported layouts give an empty result, which callers can detect by the empty `rgba`.
  if (w <= 0 || h <= 0 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return out;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  char* dst = out.rgba.data();
  for (int y = 0; y < h; ++y) {
    // Rows may be padded: three RGB pixels take 9 bytes but may have a stride of 12, so each row
    // starts from the stride.
    const guchar* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x, dst += 4) {
      const guchar* p = row + static_cast<size_t>(x) * channels;
      dst[0] = static_cast<char>(p[0]);
      dst[1] = static_cast<char>(p[1]);
      dst[2] = static_cast<char>(p[2]);
      dst[3] = static_cast<char>(alpha ? p[3] : 255);
    }
  }
  return out;
}

}  // namespace halvi::plugins
