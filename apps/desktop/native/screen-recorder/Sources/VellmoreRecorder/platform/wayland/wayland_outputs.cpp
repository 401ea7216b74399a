/*
 * Takes a snapshot of the compositor's outputs over a connection opened for that one call, and
 * derives numeric ids from output names. Listener callbacks fill one record per output while the
 * listing function blocks in round trips: first the globals, then each output's own events, then
 * the xdg-output details when that manager exists. The records are then copied into plain results,
 * and the protocol objects are destroyed before the connection closes.
 */
#include "platform/wayland/wayland_outputs.h"

#include <wayland-client.h>

#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace vellmore {
namespace {

constexpr const char* kErrorDomain = "WaylandOutputs";

struct DisplayDeleter {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDeleter {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct OutputManagerDeleter {
  void operator()(zxdg_output_manager_v1* manager) const { zxdg_output_manager_v1_destroy(manager); }
};

// Also the listener data of both protocol objects, so it must stay at one address and outlive
// event dispatch. The xdg output is destroyed before the output it describes.
struct OutputRecord {
  WaylandOutput output;
  wl_output* wlOutput = nullptr;
  zxdg_output_v1* xdgOutput = nullptr;
  bool hasLogicalSize = false;
  ~OutputRecord() {
    if (xdgOutput) zxdg_output_v1_destroy(xdgOutput);
    if (wlOutput) {
      // The release request exists only from version 3; an older binding can only drop the
      // client's side.
      if (wl_output_get_version(wlOutput) >= 3)
        wl_output_release(wlOutput);
      else
        wl_output_destroy(wlOutput);
    }
  }
};

struct Listing {
  // Held by pointer, so growing the vector does not move records whose addresses the listeners
  // already hold.
  std::vector<std::unique_ptr<OutputRecord>> outputs;
  std::unique_ptr<zxdg_output_manager_v1, OutputManagerDeleter> manager;
};

// The empty handlers must stay: libwayland aborts when an event arrives whose listener entry is
// null.
void outputGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {}
void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  auto* record = static_cast<OutputRecord*>(data);
  // Flags are bits, so a mode that is both current and preferred passes too; other advertised
  // modes must not overwrite the size.
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    record->output.pixelWidth = width;
    record->output.pixelHeight = height;
  }
}
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, int32_t) {}
void outputName(void* data, wl_output*, const char* name) {
  static_cast<OutputRecord*>(data)->output.name = name ? name : "";
}
void outputDescription(void* data, wl_output*, const char* description) {
  static_cast<OutputRecord*>(data)->output.description = description ? description : "";
}
const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone, outputScale, outputName,
                                            outputDescription};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* record = static_cast<OutputRecord*>(data);
  record->output.x = x;
  record->output.y = y;
}
void xdgSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* record = static_cast<OutputRecord*>(data);
  record->output.width = width;
  record->output.height = height;
  record->hasLogicalSize = true;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void* data, zxdg_output_v1*, const char* name) {
  auto* record = static_cast<OutputRecord*>(data);
  // Only fills a gap: a name from wl_output itself, sent from version 4 on, wins over this one.
  if (record->output.name.empty() && name) record->output.name = name;
}
void xdgDescription(void* data, zxdg_output_v1*, const char* description) {
  auto* record = static_cast<OutputRecord*>(data);
  if (record->output.description.empty() && description) record->output.description = description;
}
const zxdg_output_v1_listener kXdgOutputListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void registryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* listing = static_cast<Listing*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto record = std::make_unique<OutputRecord>();
    // Capped at the newest version the listener has handlers for, since a later one could send
    // events it lacks. A compositor offering 5 is bound at 4, one offering 2 at 2.
    const uint32_t bound = version < 4 ? version : 4;
    record->wlOutput = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, bound));
    wl_output_add_listener(record->wlOutput, &kOutputListener, record.get());
    listing->outputs.push_back(std::move(record));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    const uint32_t bound = version < 3 ? version : 3;
    listing->manager.reset(
        static_cast<zxdg_output_manager_v1*>(wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, bound)));
  }
}
void registryRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {registryGlobal, registryRemove};

}  // namespace

// The same name gives the same id in every run, as nothing but its bytes enters the hash. The
// result is never 0, but two names can in principle collide.
uint32_t waylandDisplayId(const std::string& outputName) {
  uint32_t hash = 2166136261u;
  for (const char c : outputName) {
    // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
    // change the id.
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash == 0 ? 1u : hash;
}

std::variant<std::vector<WaylandOutput>, PlatformError> listWaylandOutputs(const std::string& displayName) {
  std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect(displayName.empty() ? nullptr : displayName.c_str()));
  if (!display)
    return PlatformError{kErrorDomain, 1, "cannot connect to the Wayland compositor (WAYLAND_DISPLAY)"};
  // Declared after the display, so on every return its protocol objects go before the disconnect.
  Listing listing;
  {
    std::unique_ptr<wl_registry, RegistryDeleter> registry(wl_display_get_registry(display.get()));
    wl_registry_add_listener(registry.get(), &kRegistryListener, &listing);
    // First round trip: the globals; second: the outputs' own events.
    if (wl_display_roundtrip(display.get()) < 0 || wl_display_roundtrip(display.get()) < 0)
      return PlatformError{kErrorDomain, 2, "the Wayland compositor closed the connection"};
    // Done after the globals are in, because the manager may be announced before or after the
    // outputs. Without a manager this is skipped and the records keep no logical size.
    if (listing.manager) {
      for (auto& record : listing.outputs) {
        record->xdgOutput = zxdg_output_manager_v1_get_xdg_output(listing.manager.get(), record->wlOutput);
        zxdg_output_v1_add_listener(record->xdgOutput, &kXdgOutputListener, record.get());
      }
      if (wl_display_roundtrip(display.get()) < 0)
        return PlatformError{kErrorDomain, 2, "the Wayland compositor closed the connection"};
    }
    std::vector<WaylandOutput> outputs;
    for (auto& record : listing.outputs) {
      WaylandOutput output = record->output;
      // Without xdg-output the logical size is the mode's (scale 1).
      if (!record->hasLogicalSize) {
        output.width = output.pixelWidth;
        output.height = output.pixelHeight;
      }
      outputs.push_back(std::move(output));
    }
    listing.outputs.clear();
    listing.manager.reset();
    return outputs;
  }
}

}  // namespace vellmore
