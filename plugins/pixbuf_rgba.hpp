#pragma once
// Raw RGBA rows from a GdkPixbuf, whatever its row padding and alpha.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "plugins/clipboard_plugin.hpp"

namespace halvi::plugins {

ImageResource pixbuf_to_rgba(GdkPixbuf* pixbuf);

}  // namespace halvi::plugins
