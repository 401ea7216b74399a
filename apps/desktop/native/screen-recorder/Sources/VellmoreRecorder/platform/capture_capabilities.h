#pragma once
// What a capture backend can do. The core asks this set and decides, for each capability a
// backend lacks, what the host sees instead (docs/platform.md lists those behaviours);
// backends never make that decision themselves.
#include <cstdint>
#include <initializer_list>

namespace vellmore {

enum class CaptureCapability : uint32_t {
  // StreamConfiguration::sourceRect is honoured. Without it a crop is ignored: the whole
  // display is captured at its own size and "started" says cropped false.
  RegionCapture,
  // A display filter's excludedApplications are left out of the picture. Without it the
  // display is captured with every window, the host's own included.
  ApplicationExclusion,
  // WindowServer::windowList gives the windows front to back, with their bounds.
  // Without it --windows lists no windows (an empty list, exit status 0) and
  // --window-frames gives no "window-frame" lines.
  WindowList,
  // InputState reports real mouse-button presses. Without it the click sampler never
  // starts: no "click" lines.
  MouseButtonState,
  // InputState::setPressListener's listener hears every press. The click sampler then
  // reads the buttons when told instead of every 16 ms.
  MouseButtonNotifications,
  // The backend (or its user, in a dialog of the backend) decides what is captured, in
  // CaptureService::chooseSource; the content query may list no display beforehand. The
  // core then leaves the "no-display" and "no-window" decisions to that choice.
  SourceChosenByBackend,
  // The stream delivers a frame only when the picture changes. The core then repeats the
  // last complete frame, so a still screen keeps the recording's length.
  FramesOnlyOnChange,
};

// A small set of CaptureCapability values.
class CaptureCapabilities {
 public:
  constexpr CaptureCapabilities() = default;
  constexpr CaptureCapabilities(std::initializer_list<CaptureCapability> capabilities) {
    for (CaptureCapability capability : capabilities) bits_ |= bit(capability);
  }
  constexpr bool has(CaptureCapability capability) const { return (bits_ & bit(capability)) != 0; }
  constexpr CaptureCapabilities with(CaptureCapability capability) const { return fromBits(bits_ | bit(capability)); }
  constexpr CaptureCapabilities without(CaptureCapability capability) const {
    return fromBits(bits_ & ~bit(capability));
  }
  friend constexpr bool operator==(CaptureCapabilities, CaptureCapabilities) = default;

 private:
  static constexpr uint32_t bit(CaptureCapability capability) { return 1u << static_cast<uint32_t>(capability); }
  static constexpr CaptureCapabilities fromBits(uint32_t bits) {
    CaptureCapabilities set;
    set.bits_ = bits;
    return set;
  }
  uint32_t bits_ = 0;
};

}  // namespace vellmore
