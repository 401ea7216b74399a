#pragma once
// The movie header of a fragmented MP4 laid out so that the recording's length can be
// written into it in place once the recording ends: the muxer writes `ftyp` and an initial
// `moov` (no samples, durations 0) before any fragment; this rewrites that `moov` with
// 64-bit duration fields in `mvhd` and in every track's `tkhd` and `mdhd`, and with a
// 20-byte `free` box at the head of `mvex` that becomes its `mehd` at the end. Until then
// the header reads exactly as the muxer's own: a killed recording plays as it always did.
//
// Byte work only, no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vellmore::ffmpeg {

struct MovieHeaderLayout {
  struct Track {
    uint32_t mediaTimescale = 0;      // from mdhd
    size_t tkhdDurationOffset = 0;    // 64-bit field, movie timescale
    size_t mdhdDurationOffset = 0;    // 64-bit field, media timescale
  };
  std::vector<uint8_t> bytes;  // the header to write at the start of the file
  uint32_t movieTimescale = 0;
  size_t mvhdDurationOffset = 0;  // 64-bit field
  size_t mehdOffset = 0;          // the 20-byte free box that becomes mehd (version 1)
  std::vector<Track> tracks;      // in the order of the trak boxes (the muxer's streams)
};

// Lays out `header` (the top-level boxes the muxer wrote before its first fragment).
// nullopt when it does not hold the one moov with mvhd, mvex and tracks this expects.
std::optional<MovieHeaderLayout> layOutMovieHeader(std::span<const uint8_t> header);

// The length of one track as its fragments give it, in units of timeBaseNum/timeBaseDen
// seconds (the muxer's time base for the stream, normally 1/its media timescale).
struct TrackLength {
  int64_t firstDts = 0;  // decode time of its first sample
  int64_t end = 0;       // end of its last sample (its time plus its duration)
  int64_t timeBaseNum = 1;
  int64_t timeBaseDen = 1;
};

// One write into the laid-out header: `bytes` at `offset`.
struct HeaderPatch {
  size_t offset = 0;
  std::vector<uint8_t> bytes;
};

// The writes that complete `layout` for tracks of `lengths` (one per track, same order):
// each mdhd gets its track's sample durations, each tkhd the track's end on the movie
// timeline, mvhd and the new mehd the latest end. Empty when the counts differ.
std::vector<HeaderPatch> completeMovieHeader(const MovieHeaderLayout& layout, std::span<const TrackLength> lengths);

// What one movie fragment holds, read from the start of its bytes: its moof box and the
// header of the mdat box after it.
struct FragmentExtent {
  enum class Reading { NeedMore, NotAFragment, Read };
  Reading reading = Reading::NeedMore;
  uint64_t bytes = 0;  // moof and mdat together
  struct TrackEnd {
    uint32_t trackId = 0;
    uint64_t end = 0;  // its base decode time plus its samples' durations, media timescale
  };
  std::vector<TrackEnd> trackEnds;  // the tracks whose times the fragment tells
};
FragmentExtent readFragmentExtent(std::span<const uint8_t> head);

}  // namespace vellmore::ffmpeg
