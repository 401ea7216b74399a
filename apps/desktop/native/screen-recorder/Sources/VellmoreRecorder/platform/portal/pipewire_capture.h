#pragma once
// A PipeWire video consumer on one node of a portal's PipeWire connection. It negotiates
// shared-memory buffers (MemFd or MemPtr) in BGRx or BGRA and copies each buffer, on
// PipeWire's own thread, into a slot of a frame pool (cropped, scaled to the frame size),
// giving the buffer back to the compositor at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/geometry.h"
#include "platform/platform_error.h"
#include "platform/sample_buffer.h"
#include "platform/stream/frame_geometry.h"
#include "platform/stream/frame_pool.h"

namespace vellmore::portal {

struct PipeWireCaptureSettings {
  int fd = -1;              // the portal's PipeWire connection (the capture takes a copy)
  uint32_t nodeId = 0;
  int32_t frameWidth = 0;   // pixels of each frame handed on
  int32_t frameHeight = 0;
  std::optional<Rect> sourceRect;  // part of the source to keep, in its logical points
  double logicalWidth = 0;         // of the source, in points (0: unknown, 1 pixel = 1 point)
  size_t poolSlots = 8;            // frames in flight at most
  int32_t maxFramerate = 60;       // asked of the compositor, frames per second
  // BGRx leaves the fourth byte undefined: make it 0xFF, unless the consumer never reads it.
  bool makeOpaque = true;
  // What the end report says when the stream goes away (the node removed, the stream
  // disconnected): a shared window ends when the window closes.
  std::string endedDescription = "the screen share ended";
};

// The picture a buffer carries: the buffer's pixel size and the stream's own crop region
// of it (window streams carry one), before any region or scaling of ours.
struct BufferGeometry {
  int32_t width = 0, height = 0;
  std::optional<stream::PixelRect> videoCrop;
};

class PipeWireCapture {
 public:
  // On PipeWire's thread: a new picture and its arrival time on the host clock (ns).
  using FrameHandler = std::function<void(std::shared_ptr<const ImageBuffer> image, int64_t arrivalNs)>;
  // On PipeWire's thread, at most once: the stream ended by itself (the share was stopped,
  // the session closed, PipeWire went away).
  using EndHandler = std::function<void(PlatformError error)>;
  // On PipeWire's thread: the geometry of each buffer with pixels, before it is copied.
  using GeometryHandler = std::function<void(const BufferGeometry& geometry)>;

  // Connects and waits (at most 10 s) until the stream runs or fails.
  static std::variant<std::unique_ptr<PipeWireCapture>, PlatformError> start(const PipeWireCaptureSettings& settings,
                                                                            FrameHandler onFrame, EndHandler onEnd,
                                                                            GeometryHandler onGeometry = nullptr);
  // Stops the stream and PipeWire's thread; no handler runs or starts after it returns.
  // Any thread but PipeWire's own.
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // The pool the frames live in (for the stream's statistics).
  std::shared_ptr<stream::FramePool> pool() const;
  // Buffers received and frames handed on (dropped: no free slot or an empty buffer).
  uint64_t buffersReceived() const;
  uint64_t framesDelivered() const;

  struct Impl;

 private:
  explicit PipeWireCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellmore::portal
