#pragma once
// A small reader of the fragmented MP4 boxes the recorder's files hold, for checks players
// depend on: the lengths the header states, the samples the fragments carry, and the
// random-access index (mfra/tfra), if any.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellmore::testing {

struct Mp4Sample {
  uint64_t decodeTime = 0;  // media timescale
  uint32_t duration = 0;
  bool sync = false;
};

struct Mp4Track {
  uint32_t id = 0;
  std::string handler;  // "vide", "soun"
  uint32_t timescale = 0;
  uint64_t tkhdDuration = 0;  // movie timescale
  uint64_t mdhdDuration = 0;  // media timescale
  std::vector<Mp4Sample> samples;  // from every fragment, in order
  // End of the last sample (media timescale), 0 without samples.
  uint64_t fragmentsEnd() const {
    return samples.empty() ? 0 : samples.back().decodeTime + samples.back().duration;
  }
  // Sum of the sample durations.
  uint64_t fragmentsLength() const;
};

struct Mp4TfraEntry {
  uint32_t trackId = 0;
  uint64_t time = 0;
  uint64_t moofOffset = 0;
  uint32_t trafNumber = 0, trunNumber = 0, sampleNumber = 0;  // 1-based
};

struct Mp4File {
  std::string error;  // empty when the file was read
  uint32_t movieTimescale = 0;
  uint64_t mvhdDuration = 0;
  std::optional<uint64_t> mehdDuration;
  std::vector<Mp4Track> tracks;
  bool hasMfra = false;
  std::vector<Mp4TfraEntry> tfra;
  int fragments = 0;

  const Mp4Track* trackOfHandler(const std::string& handler) const;
  // Why `entry` does not point at a sync sample of its track at its time; empty when it does.
  std::string tfraEntryProblem(const Mp4TfraEntry& entry) const;

  // Where each sample of each fragment came from, for tfraEntryProblem.
  struct SampleRef {
    uint64_t moofOffset;
    uint32_t trackId, trafNumber, trunNumber, sampleNumber;
    uint64_t decodeTime;
    bool sync;
  };
  std::vector<SampleRef> sampleRefs;
};

// Reads `path`; a file cut short ends the reading at its last complete box.
Mp4File readMp4(const std::string& path);

// Where the header's lengths (mvhd, mehd, each track's tkhd and mdhd) differ from what the
// fragments hold by more than `toleranceSec`, one line each; empty when they all agree.
std::string headerLengthProblems(const Mp4File& file, double toleranceSec);
// Every tfra entry that does not point at a sync sample, one line each.
std::string tfraProblems(const Mp4File& file);

}  // namespace vellmore::testing
