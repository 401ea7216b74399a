#pragma once
// The frame budget of a recording, in one place: how many captured frames may exist at
// once and where they wait. Every capture frame lives in a pool slot (no copies on the
// way to the writer), so the pool must cover every holder on the road at its fullest.
#include <cstddef>
#include <cstdint>

namespace vellmore::stream {

// Frames waiting on a stream's screen delivery thread for the Recorder. When full, the new
// frame is dropped (DeliveryQueue's policy), so a slow consumer costs frames, not timing.
inline constexpr size_t kScreenDeliveryFrames = 2;
// The frame the Recorder has in hand: being appended (the writer converts it then, and
// queues its own copy, so no capture frame waits in the writer) or held until "go".
inline constexpr size_t kFramesInHand = 1;
// The capture's own: the frame being grabbed, and the last picture, which a still
// screen's refresh repeats (it may be one of the frames above, or already dropped).
inline constexpr size_t kCaptureOwnFrames = 2;
// Slots of a stream's frame pool: StreamConfiguration::queueDepth. Slots are touched
// only when first used and reused newest first, and one left free for a while gives its
// memory back (FramePool::discardSpare), so the bound costs memory mainly while a burst
// fills it.
inline constexpr int32_t kCapturePoolFrames = 6;
static_assert(kCapturePoolFrames >= static_cast<int32_t>(kScreenDeliveryFrames + kFramesInHand + kCaptureOwnFrames),
              "the capture pool must hold every queued frame, the one in hand and the capture's own");

// Audio chunks are small (2.5 to 10 ms each, by the sound server's block size): 200 of
// them ride out at least half a second of a slow consumer without losing sound; beyond
// that the newest chunk is dropped.
inline constexpr size_t kAudioDeliveryChunks = 200;

}  // namespace vellmore::stream
