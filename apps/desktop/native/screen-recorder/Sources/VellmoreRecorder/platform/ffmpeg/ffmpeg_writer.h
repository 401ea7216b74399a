#pragma once
// The MP4 writer over FFmpeg: H.264 (libx264) and AAC in a fragmented MP4 that stays
// readable up to its last complete fragment if the process is killed.
#include <memory>

#include "platform/media_writer.h"

namespace vellmore {

std::unique_ptr<MediaWriterFactory> makeFfmpegWriterFactory();

namespace ffmpeg {
struct X264Tuning;
// A factory whose writers encode video with other x264 settings (benchmarks).
std::unique_ptr<MediaWriterFactory> makeTunedWriterFactory(const X264Tuning& tuning);
}  // namespace ffmpeg

}  // namespace vellmore
