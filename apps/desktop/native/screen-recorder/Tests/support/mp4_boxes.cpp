/*
 * Reads a fragmented MP4 whole into memory, turns its boxes into an Mp4File, and checks what the
 * header and index state against what the fragments carry. readMp4 walks the top-level boxes once
 * in file order: moov gives the tracks and the trex defaults, a moof appends its samples to the
 * track its tfhd names, and mfra gives the index entries. A moof looks up its track as it is met,
 * so samples are recorded only for tracks of a moov that came earlier. The two problem functions
 * then work from the filled Mp4File alone and return text, empty when nothing differs.
 */
#include "support/mp4_boxes.h"

#include <fstream>
#include <iterator>
#include <algorithm>
#include <cmath>
#include <map>
#include <span>

namespace vellmore::testing {
namespace {

using Bytes = std::span<const uint8_t>;

// Big-endian, as MP4 stores its numbers. A field that would run past the end reads as 0. Each byte
// is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t u32(Bytes bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}
uint64_t u64(Bytes bytes, size_t at) { return (uint64_t{u32(bytes, at)} << 32) | u32(bytes, at + 4); }
// For the tfra numbers, which are 1 to 4 bytes wide. Bytes past the end are left out, not read as
// zeros: 01 02 with size 3 gives 0x0102.
uint64_t uN(Bytes bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t index = 0; index < size && at + index < bytes.size(); ++index) value = (value << 8) | bytes[at + index];
  return value;
}

// The payload leaves out the header and is a view into the buffer readMp4 holds, so a Box must not
// outlive that buffer.
struct Box {
  std::string type;
  uint64_t offset;  // in the file
  Bytes payload;
};

// The complete child boxes of `bytes` (which starts at file offset `base`).
std::vector<Box> children(Bytes bytes, uint64_t base) {
  std::vector<Box> boxes;
  size_t at = 0;
  // The shortest header is 8 bytes, a 32-bit size and a four-character type; fewer bytes left over
  // end the list.
  while (at + 8 <= bytes.size()) {
    uint64_t size = u32(bytes, at);
    size_t header = 8;
    // A size of 1 means the real size follows the type as 64 bits, so the payload starts at 16
    // instead of 8.
    if (size == 1) {
      size = u64(bytes, at + 8);
      header = 16;
    } else if (size == 0) {
      // A size of 0 means the box runs to the end of what encloses it.
      size = bytes.size() - at;
    }
    // The size counts its own header, so a smaller one would make the payload length below wrap
    // around. Comparing with the bytes left, instead of adding `at`, cannot overflow on a huge
    // 64-bit size.
    if (size < header || size > bytes.size() - at) break;  // cut short
    boxes.push_back({std::string(reinterpret_cast<const char*>(bytes.data() + at + 4), 4), base + at,
                     bytes.subspan(at + header, static_cast<size_t>(size) - header)});
    at += static_cast<size_t>(size);
  }
  return boxes;
}

// Gives the first box of that type, as a pointer into `boxes`; callers keep the vector in a
// variable for as long as they use it.
const Box* child(const std::vector<Box>& boxes, const std::string& type) {
  for (const auto& box : boxes)
    if (box.type == type) return &box;
  return nullptr;
}

// Per-track sample defaults, which a traf's tfhd may override.
struct Trex {
  uint32_t duration = 0, flags = 0;
};

}  // namespace

// Unlike fragmentsEnd, this ignores where the samples start and the gaps between them: a single
// sample at 1000 lasting 500 has length 500 but end 1500.
uint64_t Mp4Track::fragmentsLength() const {
  uint64_t total = 0;
  for (const auto& sample : samples) total += sample.duration;
  return total;
}

const Mp4Track* Mp4File::trackOfHandler(const std::string& handler) const {
  for (const auto& track : tracks)
    if (track.handler == handler) return &track;
  return nullptr;
}

// Finds the sample by its place (moof, traf, trun, sample number) and then checks track, time and
// sync in that order, so an entry gets at most one complaint.
std::string Mp4File::tfraEntryProblem(const Mp4TfraEntry& entry) const {
  for (const auto& ref : sampleRefs) {
    if (ref.moofOffset != entry.moofOffset || ref.trafNumber != entry.trafNumber || ref.trunNumber != entry.trunNumber ||
        ref.sampleNumber != entry.sampleNumber)
      continue;
    if (ref.trackId != entry.trackId) return "the entry's traf belongs to track " + std::to_string(ref.trackId);
    if (ref.decodeTime != entry.time)
      return "time " + std::to_string(entry.time) + " but the sample is at " + std::to_string(ref.decodeTime);
    return ref.sync ? "" : "not a sync sample (at " + std::to_string(ref.decodeTime) + ")";
  }
  return "no such sample (moof at " + std::to_string(entry.moofOffset) + ")";
}

Mp4File readMp4(const std::string& path) {
  Mp4File file;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    file.error = "cannot open " + path;
    return file;
  }
  // Every Box below views this buffer, so it has to live until the function returns.
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  const Bytes all(data);
  std::map<uint32_t, Trex> trex;
  // Positions, not pointers, because file.tracks may move its elements as it grows.
  std::map<uint32_t, size_t> trackIndex;
  bool sawMoov = false;
  // Base 0 makes top.offset a true file offset, which is what the moof offsets of tfra entries are
  // compared with.
  for (const Box& top : children(all, 0)) {
    if (top.type == "moov") {
      sawMoov = true;
      const auto boxes = children(top.payload, 0);
      if (const Box* mvhd = child(boxes, "mvhd")) {
        // Version 1 stores the two times before the timescale as 64 bits. The timescale is
        // therefore at 4 + 4 + 4 = 12 in version 0 and at 4 + 8 + 8 = 20 in version 1.
        const bool v1 = mvhd->payload[0] == 1;
        file.movieTimescale = u32(mvhd->payload, v1 ? 20 : 12);
        file.mvhdDuration = v1 ? u64(mvhd->payload, 24) : u32(mvhd->payload, 16);
      }
      for (const Box& box : boxes) {
        if (box.type != "trak") continue;
        Mp4Track track;
        const auto trak = children(box.payload, 0);
        if (const Box* tkhd = child(trak, "tkhd")) {
          const bool v1 = tkhd->payload[0] == 1;
          // The track id sits where mvhd has its timescale, but four reserved bytes follow it, so
          // the duration comes at 20 or 28 instead of 16 or 24.
          track.id = u32(tkhd->payload, v1 ? 20 : 12);
          track.tkhdDuration = v1 ? u64(tkhd->payload, 28) : u32(tkhd->payload, 20);
        }
        if (const Box* mdia = child(trak, "mdia")) {
          const auto media = children(mdia->payload, 0);
          if (const Box* mdhd = child(media, "mdhd")) {
            const bool v1 = mdhd->payload[0] == 1;
            track.timescale = u32(mdhd->payload, v1 ? 20 : 12);
            track.mdhdDuration = v1 ? u64(mdhd->payload, 24) : u32(mdhd->payload, 16);
          }
          if (const Box* hdlr = child(media, "hdlr"); hdlr && hdlr->payload.size() >= 12)
            track.handler = std::string(reinterpret_cast<const char*>(hdlr->payload.data() + 8), 4);
        }
        trackIndex[track.id] = file.tracks.size();
        file.tracks.push_back(track);
      }
      if (const Box* mvex = child(boxes, "mvex")) {
        for (const Box& box : children(mvex->payload, 0)) {
          if (box.type == "mehd") file.mehdDuration = box.payload[0] == 1 ? u64(box.payload, 4) : u32(box.payload, 4);
          if (box.type == "trex") trex[u32(box.payload, 4)] = Trex{u32(box.payload, 12), u32(box.payload, 20)};
        }
      }
    } else if (top.type == "moof") {
      ++file.fragments;
      uint32_t trafNumber = 0;
      for (const Box& traf : children(top.payload, top.offset + 8)) {
        if (traf.type != "traf") continue;
        // Counted before the traf can be skipped, so the number stays its 1-based place in the
        // moof, as tfra counts it.
        ++trafNumber;
        const auto boxes = children(traf.payload, 0);
        const Box* tfhd = child(boxes, "tfhd");
        if (tfhd == nullptr) continue;
        const uint32_t tfhdFlags = u32(tfhd->payload, 0) & 0xffffff;
        const uint32_t trackId = u32(tfhd->payload, 4);
        // A copy, so the tfhd overrides below hold for this traf only. A track without a trex gets
        // zeros.
        Trex defaults = trex[trackId];
        // The optional tfhd fields follow in flag order and only when flagged, so even unused ones
        // must be stepped over. With flags 0x2a the duration is at 12 and the sample flags at 16;
        // with 0x28 they are at 8 and 12.
        size_t at = 8;
        if (tfhdFlags & 0x1) at += 8;
        if (tfhdFlags & 0x2) at += 4;
        if (tfhdFlags & 0x8) defaults.duration = u32(tfhd->payload, at), at += 4;
        if (tfhdFlags & 0x10) at += 4;
        if (tfhdFlags & 0x20) defaults.flags = u32(tfhd->payload, at), at += 4;
        // Decode time of the traf's first sample; it runs on across all truns of the traf.
        uint64_t time = 0;
        if (const Box* tfdt = child(boxes, "tfdt")) time = tfdt->payload[0] == 1 ? u64(tfdt->payload, 4) : u32(tfdt->payload, 4);
        const auto found = trackIndex.find(trackId);
        if (found == trackIndex.end()) continue;
        Mp4Track& track = file.tracks[found->second];
        uint32_t trunNumber = 0;
        for (const Box& trun : boxes) {
          if (trun.type != "trun") continue;
          ++trunNumber;
          const uint32_t flags = u32(trun.payload, 0) & 0xffffff;
          const uint32_t count = u32(trun.payload, 4);
          size_t entry = 8;
          if (flags & 0x1) entry += 4;
          std::optional<uint32_t> firstFlags;
          if (flags & 0x4) firstFlags = u32(trun.payload, entry), entry += 4;
          // `<=` matters for a trun without per-sample fields: with a data offset its payload is
          // 12 bytes, `entry` stays at 12, and its samples still have to be counted.
          for (uint32_t sample = 0; sample < count && entry <= trun.payload.size(); ++sample) {
            uint32_t duration = defaults.duration, sampleFlags = defaults.flags;
            if (flags & 0x100) duration = u32(trun.payload, entry), entry += 4;
            if (flags & 0x200) entry += 4;
            if (flags & 0x400) sampleFlags = u32(trun.payload, entry), entry += 4;
            if (flags & 0x800) entry += 4;
            // Comes after the per-sample flags because it replaces them, for the first sample of
            // the run only.
            if (sample == 0 && firstFlags) sampleFlags = *firstFlags;
            // The bit marks a sample that is not a sync sample, so flags of 0 mean sync.
            const bool sync = (sampleFlags & 0x10000) == 0;
            track.samples.push_back({time, duration, sync});
            file.sampleRefs.push_back({top.offset, trackId, trafNumber, trunNumber, sample + 1, time, sync});
            time += duration;
          }
        }
      }
    } else if (top.type == "mfra") {
      file.hasMfra = true;
      for (const Box& tfra : children(top.payload, 0)) {
        if (tfra.type != "tfra") continue;
        const bool v1 = tfra.payload[0] == 1;
        const uint32_t trackId = u32(tfra.payload, 4);
        const uint32_t sizes = u32(tfra.payload, 8);
        // Three 2-bit fields, each holding a width less one: 0x1B (01 10 11) gives widths of 2, 3
        // and 4 bytes.
        const size_t trafSize = ((sizes >> 4) & 3) + 1, trunSize = ((sizes >> 2) & 3) + 1, sampleSize = (sizes & 3) + 1;
        const uint32_t count = u32(tfra.payload, 12);
        size_t at = 16;
        for (uint32_t index = 0; index < count && at < tfra.payload.size(); ++index) {
          Mp4TfraEntry entry;
          entry.trackId = trackId;
          entry.time = v1 ? u64(tfra.payload, at) : u32(tfra.payload, at);
          at += v1 ? 8 : 4;
          entry.moofOffset = v1 ? u64(tfra.payload, at) : u32(tfra.payload, at);
          at += v1 ? 8 : 4;
          entry.trafNumber = static_cast<uint32_t>(uN(tfra.payload, at, trafSize)), at += trafSize;
          entry.trunNumber = static_cast<uint32_t>(uN(tfra.payload, at, trunSize)), at += trunSize;
          entry.sampleNumber = static_cast<uint32_t>(uN(tfra.payload, at, sampleSize)), at += sampleSize;
          file.tfra.push_back(entry);
        }
      }
    }
  }
  if (!sawMoov) file.error = "no moov in " + path;
  return file;
}

std::string headerLengthProblems(const Mp4File& file, double toleranceSec) {
  std::string problems;
  auto check = [&](const std::string& what, double stated, double held) {
    if (std::fabs(stated - held) > toleranceSec)
      problems += what + " states " + std::to_string(stated) + " s, the fragments hold " + std::to_string(held) + " s\n";
  };
  // Both would leave nothing to compare; a zero timescale would also be a divisor below.
  if (file.movieTimescale == 0 || file.tracks.empty()) return "no movie header or no tracks\n";
  double movieEnd = 0;
  for (const auto& track : file.tracks) {
    if (track.timescale == 0) return "a track without a timescale\n";
    const double end = static_cast<double>(track.fragmentsEnd()) / track.timescale;
    movieEnd = std::max(movieEnd, end);
    // tkhd is held against the end of the last sample, mdhd against the sum of durations. For one
    // sample at 1000 lasting 500 in a timescale of 1000, tkhd should state 1.5 s and mdhd 0.5 s.
    // Everything is compared in seconds because tkhd counts in the movie timescale and samples in
    // the track's own.
    check("tkhd of track " + std::to_string(track.id), static_cast<double>(track.tkhdDuration) / file.movieTimescale, end);
    check("mdhd of track " + std::to_string(track.id), static_cast<double>(track.mdhdDuration) / track.timescale,
          static_cast<double>(track.fragmentsLength()) / track.timescale);
  }
  check("mvhd", static_cast<double>(file.mvhdDuration) / file.movieTimescale, movieEnd);
  // A missing mehd is itself reported, as the movie's length in fragments would be stated nowhere
  // else than in mvhd.
  if (!file.mehdDuration) {
    problems += "no mehd\n";
  } else {
    check("mehd", static_cast<double>(*file.mehdDuration) / file.movieTimescale, movieEnd);
  }
  return problems;
}

std::string tfraProblems(const Mp4File& file) {
  std::string problems;
  // A file without index entries gives an empty result too; hasMfra and tfra tell that case apart.
  for (const auto& entry : file.tfra) {
    const std::string problem = file.tfraEntryProblem(entry);
    if (!problem.empty()) problems += "tfra entry of track " + std::to_string(entry.trackId) + ": " + problem + "\n";
  }
  return problems;
}

}  // namespace vellmore::testing
