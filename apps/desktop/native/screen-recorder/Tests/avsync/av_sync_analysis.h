#pragma once
// Reads a recording back the way a player does (ffmpeg, timestamps as the demuxer gives
// them) and finds where flashes start in the picture and beeps start in the sound.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellmore::testing::avsync {

struct Region {
  int64_t x = 0, y = 0, width = 0, height = 0;  // pixels of the decoded picture
};

struct FrameLevel {
  double ptsSec = 0;
  double meanLuma = 0;  // 0..255 over the region
};

// Every decoded video frame (no frame dropped or repeated) with the mean luma of `region`.
// Empty when ffmpeg fails.
std::vector<FrameLevel> frameLevels(const std::string& file, const Region& region);

// Onsets of bright spells: the frame time of each dark→bright crossing of `threshold`, less
// half the sampling interval before it (the change happened between the two captures;
// the interval is the smaller of `nominalIntervalSec` and the gap to the previous frame).
struct VideoOnset {
  double firstBrightPtsSec = 0;
  double estimateSec = 0;
};
std::vector<VideoOnset> videoOnsets(const std::vector<FrameLevel>& frames, double threshold,
                                    double nominalIntervalSec);

// The audio track's first channel at 48 kHz, sample i at file time i / 48000 (gaps are
// padded and overlaps cut by the timestamps, so the index is the time). Empty on failure.
std::vector<float> decodedAudio(const std::string& file);

// Beep onsets in seconds: the first sample above `threshold` after at least `quietSec`
// with none above it.
std::vector<double> audioOnsets(const std::vector<float>& samples, int sampleRate, float threshold, double quietSec);

}  // namespace vellmore::testing::avsync
