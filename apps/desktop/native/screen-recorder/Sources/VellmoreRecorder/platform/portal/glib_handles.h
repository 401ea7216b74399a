/*
 * Ties GLib references to C++ scope. Each smart pointer here gives back one reference when it goes
 * (an error is freed outright), so it must be given one that it owns: a borrowed handle would be
 * released once too often.
 */
#pragma once
// Owners for the GLib/GIO handles the portal client uses.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace vellmore::portal {

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GMainContextDeleter {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

using DBusConnectionPtr = std::unique_ptr<GDBusConnection, GObjectDeleter>;
using UnixFdListPtr = std::unique_ptr<GUnixFDList, GObjectDeleter>;
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using MainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;

// An out-parameter for GError**, owned afterwards.
class ErrorSlot {
 public:
  // GLib wants the error pointer null before a call, and nothing here clears it between calls, so
  // a slot that has caught an error must not be passed on again.
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  std::string message() const { return error_ ? error_->message : std::string(); }
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace vellmore::portal
