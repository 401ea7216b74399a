/*
 * Turns a recording into onset times for picture and sound on one time axis. ffmpeg does the
 * decoding, into luma per frame and into samples; the onset functions are plain passes over those
 * vectors. Both decodes keep the file's timestamps, which makes the two kinds of onset comparable.
 * A failed decode gives an empty vector and therefore no onsets.
 */
#include "avsync/av_sync_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/subprocess.h"

namespace vellmore::testing::avsync {

std::vector<FrameLevel> frameLevels(const std::string& file, const Region& region) {
  const std::string levels = file + ".levels.txt";
  std::ostringstream filter;
  filter << "crop=" << region.width << ":" << region.height << ":" << region.x << ":" << region.y
         << ",signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=" << levels;
  // -copyts keeps the demuxer's times (no shift to the earliest stream), as a player sees them.
  const auto result = runCommand({"ffmpeg", "-v", "error", "-nostdin", "-y", "-copyts", "-i", file, "-map", "0:v:0",
                                  "-fps_mode", "passthrough", "-vf", filter.str(), "-f", "null", "-"});
  std::vector<FrameLevel> frames;
  if (result.status != 0) return frames;
  // Pairs of lines: "frame:N pts:P pts_time:T" then "lavfi.signalstats.YAVG=V".
  std::ifstream in(levels);
  std::string line;
  double pts = 0;
  bool havePts = false;
  while (std::getline(in, line)) {
    if (const auto at = line.find("pts_time:"); at != std::string::npos) {
      pts = std::stod(line.substr(at + 9));
      // Set until a level uses up this time, so a level with no time line before it is skipped.
      havePts = true;
    } else if (const auto value = line.find("YAVG="); value != std::string::npos && havePts) {
      frames.push_back({pts, std::stod(line.substr(value + 5))});
      havePts = false;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(levels, ignored);
  return frames;
}

std::vector<VideoOnset> videoOnsets(const std::vector<FrameLevel>& frames, double threshold,
                                    double nominalIntervalSec) {
  std::vector<VideoOnset> onsets;
  for (size_t i = 1; i < frames.size(); ++i) {
    // A level equal to the threshold counts as dark. Starting at index 1 means a file that opens
    // bright has no onset there.
    if (frames[i - 1].meanLuma > threshold || frames[i].meanLuma <= threshold) continue;
    // The cap matters after a long gap: with 0.04 s nominal and frames at 0.5 and 1.0, the
    // estimate is 0.98, not 0.75.
    const double interval = std::min(nominalIntervalSec, frames[i].ptsSec - frames[i - 1].ptsSec);
    onsets.push_back({frames[i].ptsSec, frames[i].ptsSec - interval / 2});
  }
  return onsets;
}

std::vector<float> decodedAudio(const std::string& file) {
  // aresample pads from time zero and follows the timestamps (hard compensation above
  // 1 ms), so a hole or an overlap in the track cannot shift the index against time.
  const auto result = runCommand({"ffmpeg", "-v", "error", "-nostdin", "-copyts", "-i", file, "-map", "0:a:0", "-af",
                                  "aresample=48000:async=1:min_hard_comp=0.001:first_pts=0,pan=mono|c0=c0", "-f",
                                  "f32le", "-"});
  std::vector<float> samples;
  if (result.status != 0) return samples;
  // Integer division drops trailing bytes that do not fill a whole float.
  samples.resize(result.out.size() / sizeof(float));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<double> audioOnsets(const std::vector<float>& samples, int sampleRate, float threshold, double quietSec) {
  std::vector<double> onsets;
  const auto quietSamples = static_cast<size_t>(quietSec * sampleRate);
  size_t quietRun = quietSamples;  // the file's start counts as quiet
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) <= threshold) {
      ++quietRun;
      continue;
    }
    // A tone dips below the threshold around each zero crossing, but those runs are short: at
    // 48000 Hz and 0.1 s, 4800 quiet samples are needed before a new onset counts.
    if (quietRun >= quietSamples) onsets.push_back(static_cast<double>(i) / sampleRate);
    quietRun = 0;
  }
  return onsets;
}

}  // namespace vellmore::testing::avsync
