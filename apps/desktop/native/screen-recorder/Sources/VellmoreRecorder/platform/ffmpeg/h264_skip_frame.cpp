#include "platform/ffmpeg/h264_skip_frame.h"

#include <algorithm>
#include <span>

namespace vellmore::ffmpeg {
namespace {

constexpr int kNalSlice = 1, kNalIdrSlice = 5, kNalSps = 7, kNalPps = 8;

// The NAL units of an Annex B buffer, each without its start code (still escaped).
std::vector<std::span<const uint8_t>> annexBUnits(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> units;
  size_t begin = SIZE_MAX;
  size_t index = 0;
  while (index + 3 <= size) {
    if (data[index] == 0 && data[index + 1] == 0 && data[index + 2] == 1) {
      if (begin != SIZE_MAX) {
        size_t end = index;
        while (end > begin && data[end - 1] == 0) --end;  // a four-byte start code's leading zero
        units.emplace_back(data + begin, end - begin);
      }
      index += 3;
      begin = index;
    } else {
      ++index;
    }
  }
  if (begin != SIZE_MAX && begin < size) units.emplace_back(data + begin, size - begin);
  return units;
}

// The NAL units of an avcC record (ISO 14496-15): its parameter sets.
std::vector<std::span<const uint8_t>> avccUnits(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> units;
  if (size < 6 || data[0] != 1) return units;
  size_t offset = 5;
  for (int list = 0; list < 2; ++list) {
    if (offset >= size) break;
    const int count = list == 0 ? (data[offset] & 0x1f) : data[offset];
    ++offset;
    for (int item = 0; item < count && offset + 2 <= size; ++item) {
      const size_t length = static_cast<size_t>(data[offset]) << 8 | data[offset + 1];
      offset += 2;
      if (offset + length > size) return units;
      units.emplace_back(data + offset, length);
      offset += length;
    }
  }
  return units;
}

// A NAL unit's payload without emulation prevention bytes (at most `limit` bytes of it).
std::vector<uint8_t> unescaped(std::span<const uint8_t> unit, size_t limit = SIZE_MAX) {
  std::vector<uint8_t> bytes;
  int zeros = 0;
  for (size_t index = 1; index < unit.size() && bytes.size() < limit; ++index) {
    const uint8_t byte = unit[index];
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    bytes.push_back(byte);
  }
  return bytes;
}

// A NAL unit from its header byte and payload, with emulation prevention bytes put in.
void appendEscaped(uint8_t header, const std::vector<uint8_t>& payload, std::vector<uint8_t>& out) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (const uint8_t byte : payload) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  if (!payload.empty() && payload.back() == 0) out.push_back(3);
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool failed() const { return failed_; }
  size_t position() const { return position_; }  // bits read so far
  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int bit = 0; bit < count; ++bit) value = value << 1 | next();
    return value;
  }
  uint32_t ue() {
    int leadingZeros = 0;
    while (next() == 0 && !failed_) {
      if (++leadingZeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return ((1u << leadingZeros) - 1) + bits(leadingZeros);
  }
  int32_t se() {
    const uint32_t code = ue();
    return (code & 1) != 0 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
  }

 private:
  uint32_t next() {
    if (position_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t bit = (static_cast<uint32_t>(bytes_[position_ / 8]) >> (7 - position_ % 8)) & 1u;
    ++position_;
    return bit;
  }
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
  bool failed_ = false;
};

class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int bit = count - 1; bit >= 0; --bit) put((value >> bit) & 1u);
  }
  void ue(uint32_t value) {
    const uint64_t code = static_cast<uint64_t>(value) + 1;
    int length = 0;
    while ((code >> (length + 1)) != 0) ++length;
    bits(0, length);
    for (int bit = length; bit >= 0; --bit) put(static_cast<uint32_t>(code >> bit) & 1u);
  }
  void se(int32_t value) { ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value)); }
  // rbsp_trailing_bits: a one, then zeros up to the byte boundary.
  std::vector<uint8_t> finish() {
    put(1);
    return finishAligned();
  }
  // Zeros up to the byte boundary (the arithmetic coder wrote the stop bit itself).
  std::vector<uint8_t> finishAligned() {
    while (count_ % 8 != 0) put(0);
    return std::move(bytes_);
  }
  bool aligned() const { return count_ % 8 == 0; }

 private:
  void put(uint32_t bit) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit != 0) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> (count_ % 8)));
    ++count_;
  }
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// H.264's arithmetic coder (CABAC, 9.3.4), as far as a slice of skipped macroblocks needs
// it: decisions in one context and the end-of-slice flag.
class CabacWriter {
 public:
  explicit CabacWriter(BitWriter& out) : out_(out) {}

  // One bin in the context (pStateIdx `state`, most probable symbol `mps`), which moves on.
  void decision(int& state, int& mps, int bin) {
    const uint32_t lps = kRangeLps[state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
      low_ += range_;
      range_ = lps;
      if (state == 0) mps = 1 - mps;
      state = kTransitionLps[state];
    } else {
      state = std::min(state + 1, 62);
    }
    renormalise();
  }
  // end_of_slice_flag; the last one (1) also flushes the coder, its final bit being the
  // slice data's stop bit.
  void terminate(bool last) {
    range_ -= 2;
    if (!last) {
      renormalise();
      return;
    }
    low_ += range_;
    range_ = 2;
    renormalise();
    putBit((low_ >> 9) & 1);
    out_.bits(((low_ >> 7) & 3) | 1, 2);
  }

 private:
  void renormalise() {
    while (range_ < 256) {
      if (low_ < 256) {
        putBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        putBit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void putBit(uint32_t bit) {
    if (first_) {
      first_ = false;
    } else {
      out_.bits(bit, 1);
    }
    for (; outstanding_ > 0; --outstanding_) out_.bits(1 - bit, 1);
  }

  // Table 9-44 (rangeTabLPS, by pStateIdx and qCodIRangeIdx) and the LPS state transitions.
  static constexpr uint8_t kRangeLps[64][4] = {
      {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
      {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
      {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
      {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
      {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
      {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
      {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
      {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
      {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
      {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
      {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
      {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
      {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};
  static constexpr uint8_t kTransitionLps[64] = {
      0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
      18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
      31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

  BitWriter& out_;
  uint32_t low_ = 0, range_ = 510;
  bool first_ = true;
  int outstanding_ = 0;
};

bool skipScalingList(BitReader& reader, int size) {
  int last = 8, next = 8;
  for (int index = 0; index < size; ++index) {
    if (next != 0) next = (last + reader.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
  return !reader.failed();
}

bool hasChromaFields(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<H264SkipFrames> H264SkipFrames::fromParameterSets(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4) return std::nullopt;
  const auto units = data[0] == 1 ? avccUnits(data, size) : annexBUnits(data, size);
  std::optional<std::vector<uint8_t>> sps, pps;
  for (const auto& unit : units) {
    if (unit.empty()) continue;
    const int type = unit[0] & 0x1f;
    if (type == kNalSps && !sps) sps = unescaped(unit);
    if (type == kNalPps && !pps) pps = unescaped(unit);
  }
  if (!sps || !pps) return std::nullopt;

  H264SkipFrames frames;
  BitReader seq(*sps);
  const uint32_t profile = seq.bits(8);
  seq.bits(16);  // constraint flags, level
  frames.spsId_ = static_cast<int>(seq.ue());
  if (hasChromaFields(profile)) {
    const uint32_t chromaFormat = seq.ue();
    bool separatePlanes = false;
    if (chromaFormat == 3) separatePlanes = seq.bits(1) != 0;
    frames.chromaArrayType_ = separatePlanes ? 0 : static_cast<int>(chromaFormat);
    seq.ue();      // luma bit depth
    seq.ue();      // chroma bit depth
    seq.bits(1);   // qpprime_y_zero_transform_bypass
    if (seq.bits(1) != 0) {
      for (int list = 0; list < (chromaFormat != 3 ? 8 : 12); ++list) {
        if (seq.bits(1) != 0 && !skipScalingList(seq, list < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  frames.log2MaxFrameNum_ = static_cast<int>(seq.ue()) + 4;
  // Order counts that follow frame_num (type 2, a stream without B-frames) only: types 0
  // and 1 carry their own, which a stream with reordered frames makes unsafe to continue.
  if (seq.ue() != 2) return std::nullopt;
  const uint32_t referenceFrames = seq.ue();
  frames.referenceFrames_ = static_cast<int>(std::min<uint32_t>(referenceFrames, 16));
  seq.bits(1);  // gaps_in_frame_num_value_allowed_flag
  frames.widthMbs_ = static_cast<int>(seq.ue()) + 1;
  frames.heightMbs_ = static_cast<int>(seq.ue()) + 1;
  const bool frameMbsOnly = seq.bits(1) != 0;
  if (seq.failed() || !frameMbsOnly || referenceFrames == 0 || frames.log2MaxFrameNum_ > 16 ||
frames.widthMbs_ > 1024 || frames.heightMbs_ > 1024) {
    return std::nullopt;
  }

  BitReader pic(*pps);
  frames.ppsId_ = static_cast<int>(pic.ue());
  const auto spsId = static_cast<int>(pic.ue());
  const bool cabac = pic.bits(1) != 0;
  pic.bits(1);  // bottom_field_pic_order_in_frame_present_flag (fields only)
  const uint32_t sliceGroups = pic.ue() + 1;
  if (pic.failed() || sliceGroups != 1 || spsId != frames.spsId_) return std::nullopt;
  frames.cabac_ = cabac;
  pic.ue();  // num_ref_idx_l0_default_active_minus1 (overridden in the slice)
  pic.ue();  // l1
  frames.weightedPrediction_ = pic.bits(1) != 0;
  pic.bits(2);  // weighted_bipred_idc
  frames.picInitQp_ = 26 + pic.se();
  pic.se();     // pic_init_qs_minus26
  pic.se();     // chroma_qp_index_offset
  frames.deblockingControlPresent_ = pic.bits(1) != 0;
  pic.bits(1);  // constrained_intra_pred_flag
  frames.redundantPicCountPresent_ = pic.bits(1) != 0;
  if (pic.failed()) return std::nullopt;
  return frames;
}

bool H264SkipFrames::observe(const uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  for (const auto& unit : annexBUnits(data, size)) {
    if (unit.empty()) continue;
    const int type = unit[0] & 0x1f;
    if (type != kNalSlice && type != kNalIdrSlice) continue;
    // The fields read here sit in the first few bytes of the header.
    const auto header = unescaped(unit, 32);
    BitReader reader(header);
    reader.ue();  // first_mb_in_slice
    reader.ue();  // slice_type
    reader.ue();  // pic_parameter_set_id
    const uint32_t frameNum = reader.bits(log2MaxFrameNum_);
    if (reader.failed()) return false;
    lastFrameNum_ = frameNum;
    lastWasReference_ = ((unit[0] >> 5) & 3) != 0;
    havePicture_ = true;
    return true;  // every slice of a picture carries the same numbers
  }
  return false;
}

bool H264SkipFrames::renumber(const uint8_t* data, size_t size, std::vector<uint8_t>& rewritten) {
  if (data == nullptr) return false;
  const uint32_t maxFrameNum = 1u << log2MaxFrameNum_;
  const uint32_t previousReference = lastWasReference_ ? lastFrameNum_ : (lastFrameNum_ + maxFrameNum - 1) % maxFrameNum;
  const uint32_t expected = (previousReference + 1) % maxFrameNum;
  const auto units = annexBUnits(data, size);
  bool changed = false;
  for (const auto& unit : units) {
    if (unit.empty() || (unit[0] & 0x1f) != kNalSlice || !havePicture_) continue;
    std::vector<uint8_t> payload = unescaped(unit);
    BitReader reader(payload);
    reader.ue();  // first_mb_in_slice
    reader.ue();  // slice_type
    reader.ue();  // pic_parameter_set_id
    const uint32_t frameNum = reader.bits(log2MaxFrameNum_);
    if (reader.failed() || frameNum == expected) continue;
    changed = true;
    break;
  }
  if (!changed) {
    observe(data, size);
    return false;
  }
  // Rebuilt unit by unit, each slice's frame_num set to follow the last picture written.
  rewritten.clear();
  rewritten.reserve(size + 16);
  for (const auto& unit : units) {
    if (unit.empty()) continue;
    std::vector<uint8_t> payload = unescaped(unit);
    if ((unit[0] & 0x1f) == kNalSlice) {
      BitReader reader(payload);
      reader.ue();
      reader.ue();
      reader.ue();
      const size_t at = reader.position();
      for (int bit = 0; bit < log2MaxFrameNum_; ++bit) {
        const size_t position = at + static_cast<size_t>(bit);
        const auto mask = static_cast<uint8_t>(0x80u >> (position % 8));
        const bool set = ((expected >> (log2MaxFrameNum_ - 1 - bit)) & 1u) != 0;
        payload[position / 8] = static_cast<uint8_t>(set ? payload[position / 8] | mask : payload[position / 8] & ~mask);
      }
    }
    appendEscaped(unit[0], payload, rewritten);
  }
  observe(rewritten.data(), rewritten.size());
  return true;
}

std::vector<uint8_t> H264SkipFrames::next() {
  const uint32_t maxFrameNum = 1u << log2MaxFrameNum_;
  // A non-reference picture used the number after the last reference one: ours takes it.
  const uint32_t previousReference = lastWasReference_ ? lastFrameNum_ : (lastFrameNum_ + maxFrameNum - 1) % maxFrameNum;
  const uint32_t frameNum = (previousReference + 1) % maxFrameNum;

  BitWriter slice;
  slice.ue(0);  // first_mb_in_slice
  slice.ue(5);  // slice_type: P, as are all slices of the picture
  slice.ue(static_cast<uint32_t>(ppsId_));
  slice.bits(frameNum, log2MaxFrameNum_);
  if (redundantPicCountPresent_) slice.ue(0);
  slice.bits(1, 1);  // num_ref_idx_active_override_flag: one reference, the previous picture
  slice.ue(0);       // num_ref_idx_l0_active_minus1
  slice.bits(0, 1);  // ref_pic_list_modification_flag_l0
  if (weightedPrediction_) {
    slice.ue(0);                                   // luma_log2_weight_denom
    if (chromaArrayType_ != 0) slice.ue(0);        // chroma_log2_weight_denom
    slice.bits(0, 1);                              // luma_weight_l0_flag
    if (chromaArrayType_ != 0) slice.bits(0, 1);   // chroma_weight_l0_flag
  }
  slice.bits(0, 1);  // adaptive_ref_pic_marking_mode_flag: sliding window
  if (cabac_) slice.ue(0);  // cabac_init_idc
  // slice_qp_delta. Skipped macroblocks code nothing at any QP; with CABAC the highest QP
  // makes "skipped" the likely value of mb_skip_flag from the start, so it costs least.
  slice.se(cabac_ ? kCabacSliceQp - picInitQp_ : 0);
  if (deblockingControlPresent_) slice.ue(1);  // disable_deblocking_filter_idc: off
  const int macroblocks = widthMbs_ * heightMbs_;
  std::vector<uint8_t> payload;
  if (!cabac_) {
    // slice_data: one run of skipped macroblocks over the whole picture.
    slice.ue(static_cast<uint32_t>(macroblocks));
    payload = slice.finish();
  } else {
    while (!slice.aligned()) slice.bits(1, 1);  // cabac_alignment_one_bit
    // mb_skip_flag 1 then end_of_slice_flag for every macroblock. Its neighbours are all
    // skipped (or outside the picture), so mb_skip_flag always uses context 11, set up by
    // (m, n) = (23, 33) of cabac_init_idc 0 at the slice's QP (9.3.1.1).
    const int preState = std::clamp(((23 * kCabacSliceQp) >> 4) + 33, 1, 126);
    int state = preState <= 63 ? 63 - preState : preState - 64;
    int mps = preState <= 63 ? 0 : 1;
    CabacWriter coder(slice);
    for (int macroblock = 0; macroblock < macroblocks; ++macroblock) {
      coder.decision(state, mps, 1);
      coder.terminate(macroblock + 1 == macroblocks);
    }
    payload = slice.finishAligned();
  }

  std::vector<uint8_t> unit = {0, 0, 0, 1, 0x40 | kNalSlice};  // nal_ref_idc 2: a reference picture
  int zeros = 0;
  for (const uint8_t byte : payload) {
    if (zeros >= 2 && byte <= 3) {
      unit.push_back(3);  // emulation prevention
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    unit.push_back(byte);
  }
  lastFrameNum_ = frameNum;
  lastWasReference_ = true;
  return unit;
}

}  // namespace vellmore::ffmpeg
