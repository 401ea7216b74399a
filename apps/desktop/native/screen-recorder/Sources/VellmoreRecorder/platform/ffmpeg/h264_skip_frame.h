#pragma once
// "Same picture as before" frames for an H.264 stream: a P slice in which every macroblock
// is skipped (no residual, motion predicted as zero, deblocking off), so a decoder shows
// the previous picture again. A few bytes at any size, and no encoder involved.
//
// The slice is written against the stream's own sequence and picture parameter sets and
// continues its numbering: each skip frame is a reference picture whose frame_num follows
// the last picture's, so two in a row never share a picture order count under POC type 2
// (which ties it to frame_num; two non-reference pictures in a row would). A skip
// frame may therefore only come after the last packet the encoder will give for its
// current numbering: after the encoder was drained, before a new one starts with an IDR
// picture (which restarts frame_num and needs no further care); or between the encoder's
// pictures, whose later slices renumber() then moves on by the skip frames in between.
//
// Supported parameter sets: progressive frames, CAVLC or CABAC, one slice group, POC type 2
// (no B-frames), at least one reference frame (x264's with our settings); others give no
// generator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vellmore::ffmpeg {

class H264SkipFrames {
 public:
  // From the encoder's global header: Annex B (start codes) or an avcC record. Empty when
  // the parameter sets are missing, unreadable or outside what is supported above.
  static std::optional<H264SkipFrames> fromParameterSets(const uint8_t* data, size_t size);

  // Reads the slice header of an encoded access unit (Annex B) to follow the stream's
  // numbering. False when the packet holds no readable slice.
  bool observe(const uint8_t* data, size_t size);
  // One access unit (Annex B) repeating the previous picture; the numbering moves on.
  // Only valid once a picture was observed (see `hasPicture`).
  std::vector<uint8_t> next();
  bool hasPicture() const { return havePicture_; }
  // Whether skip frames may also go between the encoder's own pictures: the stream keeps one
  // reference picture, so the encoder's next picture refers to the skip frame, a copy of the
  // picture the encoder coded last. Its later pictures then need renumber().
  bool fitsBetweenPictures() const { return referenceFrames_ == 1; }
  // For an encoded access unit (Annex B) after skip frames went between the encoder's
  // pictures: when its slices' frame_num does not follow the last picture written, fills
  // `rewritten` with the unit renumbered to follow it and returns true; else returns false
  // (the unit stays as it is). IDR pictures keep their numbers. Observes the unit either way.
  bool renumber(const uint8_t* data, size_t size, std::vector<uint8_t>& rewritten);

  int widthInMacroblocks() const { return widthMbs_; }
  int heightInMacroblocks() const { return heightMbs_; }

 private:
  H264SkipFrames() = default;

  // From the sequence parameter set.
  int spsId_ = 0;
  int log2MaxFrameNum_ = 4;
  int chromaArrayType_ = 1;
  int widthMbs_ = 0, heightMbs_ = 0;
  // From the picture parameter set.
  int ppsId_ = 0;
  bool weightedPrediction_ = false;
  bool deblockingControlPresent_ = false;
  bool redundantPicCountPresent_ = false;
  bool cabac_ = false;
  int referenceFrames_ = 1;
  int picInitQp_ = 26;
  static constexpr int kCabacSliceQp = 51;
  // The last picture of the stream.
  bool havePicture_ = false;
  bool lastWasReference_ = true;
  uint32_t lastFrameNum_ = 0;
};

}  // namespace vellmore::ffmpeg
