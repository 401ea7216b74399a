/*
 * Prepares the header of a fragmented MP4 so that its durations can be filled in later, works out
 * those values, and reads how far a fragment reaches. layOutMovieHeader copies the header box by
 * box, widens the duration fields, keeps room for a mehd box and notes the offsets.
 * completeMovieHeader takes that layout with the final track lengths and returns patches that
 * replace bytes one for one, so nothing behind them moves. readFragmentExtent stands apart: it
 * needs only the start of a fragment.
 */
#include "platform/ffmpeg/movie_header.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vellmore::ffmpeg {
namespace {

// Packs four characters big-endian, as readU32 reads a box type, so the two compare directly:
// "moov" is 0x6D6F6F76. The array has five elements because of the literal's closing null.
constexpr uint32_t fourCc(const char (&text)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

constexpr size_t kMehdSize = 20;  // header 8, version and flags 4, fragment_duration 8

uint32_t readU32(std::span<const uint8_t> bytes, size_t at) {
  return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<uint32_t>(bytes[at + 2]) << 8) | static_cast<uint32_t>(bytes[at + 3]);
}

uint64_t readU64(std::span<const uint8_t> bytes, size_t at) {
  return (static_cast<uint64_t>(readU32(bytes, at)) << 32) | readU32(bytes, at + 4);
}

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putU64(std::vector<uint8_t>& out, uint64_t value) {
  putU32(out, static_cast<uint32_t>(value >> 32));
  putU32(out, static_cast<uint32_t>(value));
}

void putBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Overwrites four bytes that must already be in `out`; used to fill in a box size once its content
// is written.
void setU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int index = 0; index < 4; ++index) out[at + static_cast<size_t>(index)] = static_cast<uint8_t>(value >> (24 - 8 * index));
}

std::vector<uint8_t> u64Bytes(uint64_t value) {
  std::vector<uint8_t> bytes;
  putU64(bytes, value);
  return bytes;
}

// `value` of `length`'s time base in units of 1/`timescale`, to the nearest (0 if negative).
uint64_t inTimescale(int64_t value, const TrackLength& length, uint32_t timescale) {
  // Example: 90 in a time base of 1/60 at timescale 15360 gives 90 * 15360 / 60 = 23040.
  if (value <= 0) return 0;
  return static_cast<uint64_t>(av_rescale_rnd(value, length.timeBaseNum * timescale, length.timeBaseDen, AV_ROUND_NEAR_INF));
}

// Copies a header into the layout while changing only the boxes that matter for durations.
// copyChildren splits a payload into boxes and copyBox decides on each, calling copyChildren again
// for containers; the offsets it records count from the start of layout_.bytes.
class Rewriter {
 public:
  explicit Rewriter(MovieHeaderLayout& layout) : layout_(layout) {}

  // Copies the boxes of `payload` (children of a box of type `parent`, 0 at top level).
  bool copyChildren(std::span<const uint8_t> payload, uint32_t parent) {
    size_t at = 0;
    while (at < payload.size()) {
      if (payload.size() - at < 8) return false;
      uint64_t size = readU32(payload, at);
      const uint32_t type = readU32(payload, at + 4);
      size_t headerSize = 8;
      // A size of 1 means the real size follows as 64 bits; 0 means the box runs to the end of its
      // parent.
      if (size == 1) {
        if (payload.size() - at < 16) return false;
        size = readU64(payload, at + 8);
        headerSize = 16;
      } else if (size == 0) {
        size = payload.size() - at;
      }
      // Keeps the subspan below in bounds, and since a box is at least as long as its header, the
      // loop moves on each time.
      if (size < headerSize || size > payload.size() - at) return false;
      if (!copyBox(type, payload.subspan(at + headerSize, static_cast<size_t>(size) - headerSize), parent)) return false;
      at += static_cast<size_t>(size);
    }
    return true;
  }

  // An offset of 0 means the field was not found, as a box header comes before any duration. The
  // media timescale must not be 0 because completeMovieHeader divides by it.
  bool complete() const {
    if (moovCount_ != 1 || !sawMvhd_ || !sawMvex_ || layout_.tracks.empty()) return false;
    return std::all_of(layout_.tracks.begin(), layout_.tracks.end(), [](const MovieHeaderLayout::Track& track) {
      return track.mediaTimescale > 0 && track.tkhdDurationOffset > 0 && track.mdhdDurationOffset > 0;
    });
  }

 private:
  bool copyBox(uint32_t type, std::span<const uint8_t> payload, uint32_t parent) {
    auto& out = layout_.bytes;
    const bool inMoov = parent == fourCc("moov");
    // Only these containers are entered, and only under their proper parent. Other boxes, apart
    // from the ones handled below, are copied whole with their children.
    if ((parent == 0 && type == fourCc("moov")) || (inMoov && (type == fourCc("trak") || type == fourCc("mvex"))) ||
        (parent == fourCc("trak") && type == fourCc("mdia"))) {
      if (type == fourCc("moov")) ++moovCount_;
      if (type == fourCc("trak")) layout_.tracks.emplace_back();
      const size_t start = out.size();
      // The size is unknown until the children are written, since widening makes them grow; setU32
      // fills it in afterwards.
      putU32(out, 0);
      putU32(out, type);
      if (type == fourCc("mvex")) {
        sawMvex_ = true;
        // Reserves the 20 bytes as a free box, which readers skip, so the header is valid before
        // the duration is known. The later patch turns the same bytes into a mehd box.
        layout_.mehdOffset = out.size();
        putU32(out, kMehdSize);
        putU32(out, fourCc("free"));
        out.resize(out.size() + kMehdSize - 8, 0);
      }
      if (!copyChildren(payload, type)) return false;
      if (out.size() - start > UINT32_MAX) return false;
      setU32(out, start, static_cast<uint32_t>(out.size() - start));
      return true;
    }
    if (inMoov && type == fourCc("mvhd")) {
      sawMvhd_ = true;
      return widen(type, payload, /*fieldsBeforeDuration=*/0, &layout_.movieTimescale, &layout_.mvhdDurationOffset);
    }
    if (parent == fourCc("trak") && type == fourCc("tkhd") && !layout_.tracks.empty()) {
      // track_ID and a reserved word sit between the times and the duration.
      return widen(type, payload, 2, nullptr, &layout_.tracks.back().tkhdDurationOffset);
    }
    if (parent == fourCc("mdia") && type == fourCc("mdhd") && !layout_.tracks.empty()) {
      auto& track = layout_.tracks.back();
      return widen(type, payload, 0, &track.mediaTimescale, &track.mdhdDurationOffset);
    }
    if (parent == fourCc("mvex") && type == fourCc("mehd")) return true;  // replaced by ours
    putU32(out, static_cast<uint32_t>(payload.size() + 8));
    putU32(out, type);
    putBytes(out, payload);
    return true;
  }

  // mvhd, tkhd and mdhd share their start: version and flags, creation and modification
  // times, then (mvhd, mdhd) the timescale or (tkhd) `fieldsBeforeDuration` other words,
  // then the duration. Writes the box as version 1 (64-bit times and duration).
  bool widen(uint32_t type, std::span<const uint8_t> payload, size_t fieldsBeforeDuration, uint32_t* timescale,
             size_t* durationOffset) {
    // Where a timescale is wanted it is the one word before the duration, and it is both read and
    // copied.
    const size_t words = timescale != nullptr ? 1 : fieldsBeforeDuration;
    if (payload.size() < 4) return false;
    const uint8_t version = payload[0];
    if (version > 1) return false;
    const size_t timeBytes = version == 1 ? 8 : 4;
    // Everything up to and including the duration. For mvhd this is 4 + 8 + 4 + 4 = 20 bytes in
    // version 0 and 4 + 16 + 4 + 8 = 32 in version 1, so a version 0 box grows by 12.
    const size_t fixedBytes = 4 + 2 * timeBytes + 4 * words + timeBytes;
    if (payload.size() < fixedBytes) return false;
    auto& out = layout_.bytes;
    const size_t start = out.size();
    putU32(out, 0);
    putU32(out, type);
    out.push_back(1);
    putBytes(out, payload.subspan(1, 3));
    size_t at = 4;
    for (int time = 0; time < 2; ++time, at += timeBytes) {
      putU64(out, version == 1 ? readU64(payload, at) : readU32(payload, at));
    }
    if (timescale != nullptr) *timescale = readU32(payload, at);
    putBytes(out, payload.subspan(at, 4 * words));
    at += 4 * words;
    *durationOffset = out.size();
    putU64(out, version == 1 ? readU64(payload, at) : readU32(payload, at));
    at += timeBytes;
    // The fields after the duration are the same in both versions and are copied unchanged.
    putBytes(out, payload.subspan(at));
    setU32(out, start, static_cast<uint32_t>(out.size() - start));
    return true;
  }

  MovieHeaderLayout& layout_;
  int moovCount_ = 0;
  bool sawMvhd_ = false;
  bool sawMvex_ = false;
};

}  // namespace

std::optional<MovieHeaderLayout> layOutMovieHeader(std::span<const uint8_t> header) {
  MovieHeaderLayout layout;
  layout.bytes.reserve(header.size() + 256);
  Rewriter rewriter(layout);
  // A header that is malformed or lacks a needed box gives no layout at all, not a partial one.
  if (!rewriter.copyChildren(header, 0) || !rewriter.complete() || layout.movieTimescale == 0) return std::nullopt;
  return layout;
}

// `lengths` must be in the order of the header's trak boxes, as they are matched by index. A
// differing count or a time base that is not positive gives no patches.
std::vector<HeaderPatch> completeMovieHeader(const MovieHeaderLayout& layout, std::span<const TrackLength> lengths) {
  if (lengths.size() != layout.tracks.size()) return {};
  std::vector<HeaderPatch> patches;
  uint64_t movieEnd = 0;
  for (size_t index = 0; index < lengths.size(); ++index) {
    const auto& track = layout.tracks[index];
    const TrackLength& length = lengths[index];
    if (length.timeBaseNum <= 0 || length.timeBaseDen <= 0) return {};
    // With `end` at 23040 and a first dts of 0 on a media timescale of 15360, mdhd gets 23040; on
    // a movie timescale of 1000, tkhd gets 23040 * 1000 / 15360 = 1500.
    const auto end = inTimescale(length.end, length, track.mediaTimescale);
    // The min keeps the unsigned subtraction from wrapping when the first dts lies past the end;
    // the duration is then 0.
    const auto samples = end - std::min(end, inTimescale(length.firstDts, length, track.mediaTimescale));
    // On the movie timescale, rounded up so the header never cuts the last sample short.
    const auto trackEnd = static_cast<uint64_t>(
        av_rescale_rnd(static_cast<int64_t>(end), layout.movieTimescale, track.mediaTimescale, AV_ROUND_UP));
    movieEnd = std::max(movieEnd, trackEnd);
    patches.push_back({track.mdhdDurationOffset, u64Bytes(samples)});
    patches.push_back({track.tkhdDurationOffset, u64Bytes(trackEnd)});
  }
  // The movie lasts as long as its longest track, and mvhd and mehd carry the same value.
  patches.push_back({layout.mvhdDurationOffset, u64Bytes(movieEnd)});
  std::vector<uint8_t> mehd;
  putU32(mehd, kMehdSize);
  putU32(mehd, fourCc("mehd"));
  putU32(mehd, 0x01000000);  // version 1, no flags
  putU64(mehd, movieEnd);
  // Must stay exactly kMehdSize bytes long, or it would run into the box behind the reserved
  // space.
  patches.push_back({layout.mehdOffset, std::move(mehd)});
  return patches;
}

namespace {

uint32_t readU24(std::span<const uint8_t> bytes, size_t at) {
  return (static_cast<uint32_t>(bytes[at]) << 16) | (static_cast<uint32_t>(bytes[at + 1]) << 8) | bytes[at + 2];
}

// Calls `each(type, payload)` for the boxes of `payload`; false on a malformed box.
template <typename Each>
bool forEachBox(std::span<const uint8_t> payload, Each each) {
  size_t at = 0;
  // Stricter than copyChildren: sizes 0 and 1 count as malformed, and so do leftover bytes too few
  // for a box header.
  while (at + 8 <= payload.size()) {
    const uint64_t size = readU32(payload, at);
    if (size < 8 || size > payload.size() - at) return false;
    each(readU32(payload, at + 4), payload.subspan(at + 8, static_cast<size_t>(size) - 8));
    at += static_cast<size_t>(size);
  }
  return at == payload.size();
}

// The end of one traf's samples, or nullopt when it does not tell it.
std::optional<FragmentExtent::TrackEnd> trafEnd(std::span<const uint8_t> traf) {
  std::optional<uint32_t> trackId, defaultDuration;
  std::optional<uint64_t> base;
  uint64_t durations = 0;
  bool durationsKnown = true;
  bool wellFormed = forEachBox(traf, [&](uint32_t type, std::span<const uint8_t> box) {
    if (type == fourCc("tfhd") && box.size() >= 8) {
      const uint32_t flags = readU24(box, 1);
      trackId = readU32(box, 4);
      size_t at = 8;
      // These optional fields come in a fixed order, so each one present shifts the default
      // duration that follows.
      if (flags & 0x01) at += 8;  // base data offset
      if (flags & 0x02) at += 4;  // sample description index
      if ((flags & 0x08) && box.size() >= at + 4) defaultDuration = readU32(box, at);
    } else if (type == fourCc("tfdt") && box.size() >= 8) {
      base = box[0] == 1 ? (box.size() >= 12 ? std::optional(readU64(box, 4)) : std::nullopt) : readU32(box, 4);
    } else if (type == fourCc("trun") && box.size() >= 8) {
      const uint32_t flags = readU24(box, 1);
      const uint32_t count = readU32(box, 4);
      const auto wordIf = [flags](uint32_t bit) -> size_t { return (flags & bit) ? 4 : 0; };
      // Skips the sample count and the optional data offset and first sample flags. Each sample
      // then has up to four words, the duration first when present, which is why it is read right
      // at `at`.
      size_t at = 8 + wordIf(0x01) + wordIf(0x04);
      const size_t perSample = wordIf(0x100) + wordIf(0x200) + wordIf(0x400) + wordIf(0x800);
      // Multiplied in 64 bits so that a huge sample count cannot wrap and pass the check.
      if (box.size() < at + static_cast<uint64_t>(perSample) * count) {
        durationsKnown = false;
        return;
      }
      for (uint32_t sample = 0; sample < count; ++sample, at += perSample) {
        if (flags & 0x100) {
          durations += readU32(box, at);
        } else if (defaultDuration) {
          durations += *defaultDuration;
        } else {
          durationsKnown = false;
        }
      }
    }
  });
  if (!wellFormed || !trackId || !base || !durationsKnown) return std::nullopt;
  // Example: a base of 3000 and three samples of 512 end at 3000 + 1536 = 4536, in the track's own
  // timescale.
  return FragmentExtent::TrackEnd{*trackId, *base + durations};
}

}  // namespace

FragmentExtent readFragmentExtent(std::span<const uint8_t> head) {
  FragmentExtent extent;
  // Too few bytes leave `reading` at its initial value, unlike NotAFragment, which is set once the
  // bytes present rule a fragment out.
  if (head.size() < 8) return extent;
  const uint64_t moofSize = readU32(head, 0);
  if (readU32(head, 4) != fourCc("moof") || moofSize < 8) {
    extent.reading = FragmentExtent::Reading::NotAFragment;
    return extent;
  }
  if (head.size() < moofSize + 16) return extent;  // the mdat's header, in its longest form
  const auto mdatAt = static_cast<size_t>(moofSize);
  uint64_t mdatSize = readU32(head, mdatAt);
  if (mdatSize == 1) mdatSize = readU64(head, mdatAt + 8);
  if (readU32(head, mdatAt + 4) != fourCc("mdat") || mdatSize < 8) {
    extent.reading = FragmentExtent::Reading::NotAFragment;
    return extent;
  }
  const bool wellFormed = forEachBox(head.subspan(8, mdatAt - 8), [&](uint32_t type, std::span<const uint8_t> box) {
    if (type != fourCc("traf")) return;
    // A track whose end cannot be told is left out, and the fragment still counts as read.
    if (auto end = trafEnd(box)) extent.trackEnds.push_back(*end);
  });
  extent.reading = wellFormed ? FragmentExtent::Reading::Read : FragmentExtent::Reading::NotAFragment;
  extent.bytes = moofSize + mdatSize;
  return extent;
}

}  // namespace vellmore::ffmpeg
