#pragma once
// The frame budget of a recording, in one place: how many captured frames may exist at
// once and where they wait. Every capture frame lives in a pool slot (no copies on the
// way to the encoder), so the pool must cover every queue on the road at its fullest.
#include <cstddef>
#include <cstdint>

namespace vellmore::stream {

// Frames waiting on a stream's screen delivery thread for the Recorder. When full, the new
// frame is dropped (DeliveryQueue's policy), so a slow consumer costs frames, not timing.
inline constexpr size_t kScreenDeliveryFrames = 2;
// Frames the writer's video input queues before its encoder converts them (the FFmpeg
// writer's VideoEncoder::kQueueDepth; a test ties the two).
inline constexpr size_t kWriterQueueFrames = 3;
// The frame being grabbed or handed over right now (also the picture a still screen's
// refresh repeats, when it is not in one of the queues above).
inline constexpr size_t kFramesInHand = 1;
// Slots of a stream's frame pool: StreamConfiguration::queueDepth.
inline constexpr int32_t kCapturePoolFrames = 6;
static_assert(kCapturePoolFrames == static_cast<int32_t>(kScreenDeliveryFrames + kWriterQueueFrames + kFramesInHand),
              "the capture pool must hold every queued frame plus the one in hand");

// Audio chunks are small (2.5 to 10 ms each, by the sound server's block size): 200 of
// them ride out at least half a second of a slow consumer without losing sound; beyond
// that the newest chunk is dropped.
inline constexpr size_t kAudioDeliveryChunks = 200;

}  // namespace vellmore::stream
