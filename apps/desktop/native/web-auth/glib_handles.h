// Owners of the GLib handles the sign-in backends use, and the cast a signal connection needs.
#pragma once

#include <glib-object.h>

#include <memory>

namespace quorvel {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

template <typename Function>
GCallback toGCallback(Function function) {
  return reinterpret_cast<GCallback>(function);
}

}  // namespace quorvel
