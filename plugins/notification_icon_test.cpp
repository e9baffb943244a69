// The notification icon comes from the embedded interface, as pixels.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "config/perfect_hash.hpp"
#include "plugins/notification_plugin.hpp"

namespace halvi::plugins {
namespace {

// A two-file asset table packed the way the build packs the real one.
struct Assets {
  // The entries' path pointers refer to these strings, so the vector must not change once they are
  // set.
  std::vector<std::string> paths{"index.html", "favicon-96x96-v3.png"};
  std::vector<config::AssetEntry> entries;
  std::string blob;
  config::PerfectHash ph;
  config::AssetTable table;

  explicit Assets(const std::string& png) {
    for (const std::string& content : {std::string("<html></html>"), png}) {
      // `out` goes in as the buffer's capacity and comes back as the packed length.
      size_t out = BrotliEncoderMaxCompressedSize(content.size()) + 16;
      std::string packed(out, '\0');
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const uint8_t*>(content.data()), &out,
                            reinterpret_cast<uint8_t*>(packed.data()));
      // The offset is the blob's length before this file is appended, so the entry has to be
      // pushed first. Its path is filled in after the loop.
      entries.push_back({nullptr, blob.size(), static_cast<uint32_t>(out), static_cast<uint32_t>(content.size())});
      blob.append(packed, 0, out);
    }
    for (size_t i = 0; i < entries.size(); ++i) entries[i].path = paths[i].c_str();
    ph = config::build_perfect_hash(paths);
    // Taken last, because `blob` may move its bytes while it grows. The table points into this
    // object's own storage, so the object must stay where it was built.
    table = {entries, ph.seeds, ph.slots, reinterpret_cast<const unsigned char*>(blob.data())};
  }
};

std::string red_png(int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  // The fill colour is RGBA, but this pixbuf has no alpha channel, so the zero alpha is lost and
  // the PNG comes out opaque red.
  gdk_pixbuf_fill(p, 0xff000000);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr);
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(p);
  return out;
}

TEST(NotificationIcon, EmbeddedImageTravelsAsPixels) {
  Assets assets(red_png(3, 2));
  const std::string origin = "halvi-app://localhost";
  GVariant* hint = embedded_icon_hint(assets.table, origin, origin + "/favicon-96x96-v3.png");
  ASSERT_NE(hint, nullptr);
  // The hint arrives with a floating reference; sinking it makes it ours to release at the end.
  g_variant_ref_sink(hint);
  ASSERT_TRUE(g_variant_is_of_type(hint, G_VARIANT_TYPE("(iiibiiay)")));
  gint32 w, h, stride, bits, channels;
  gboolean alpha;
  GVariant* data = nullptr;
  g_variant_get(hint, "(iiibii@ay)", &w, &h, &stride, &alpha, &bits, &channels, &data);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // Three pixels of four bytes make 12 a row, and two rows give the 24 bytes expected below.
  EXPECT_EQ(stride, 12);
  EXPECT_TRUE(alpha);
  gsize n = 0;
  auto* bytes = static_cast<const guchar*>(g_variant_get_fixed_array(data, &n, 1));
  ASSERT_EQ(n, 24u);
  EXPECT_EQ(std::vector<guchar>(bytes, bytes + 4), (std::vector<guchar>{0xff, 0, 0, 0xff}));
  g_variant_unref(data);
  g_variant_unref(hint);

  // No fallback page, no other origin, no file the daemon would have to fetch.
  EXPECT_EQ(embedded_icon_hint(assets.table, origin, origin + "/missing.png"), nullptr);
  // This file is in the table, but it is not an image.
  EXPECT_EQ(embedded_icon_hint(assets.table, origin, origin + "/index.html"), nullptr);
  EXPECT_EQ(embedded_icon_hint(assets.table, origin, "https://example.com/favicon-96x96-v3.png"), nullptr);
  EXPECT_EQ(embedded_icon_hint(assets.table, origin, ""), nullptr);
}

}  // namespace
}  // namespace halvi::plugins
