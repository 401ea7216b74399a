#pragma once
// The file behind the MP4 muxer, through an AVIOContext of our own: what the muxer writes
// before its first fragment (ftyp and the initial moov) is kept back, laid out by
// layOutMovieHeader and written with room for the recording's length; everything after
// goes to the file as it comes, shifted by what the header grew. When the recording ends
// the length is written into the header in place: a few small writes, whatever the size
// of the file. Each time a fragment has been written whole, the header is brought up to
// the end of its samples the same way: a file cut off (a kill, a power loss) tells players
// its length up to its last whole fragment.
//
// Runs on whichever thread holds the writer core's lock; not thread-safe by itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ffmpeg/libav_handles.h"
#include "platform/ffmpeg/movie_header.h"

namespace vellmore::ffmpeg {

// Why the output file could not be opened: a negative AVERROR code and the reason as text.
struct OutputFileError {
  int code = 0;
  std::string reason;
};

// Checks, without touching it, that `path` is a place the writer may write its file: a
// regular file (left as it is) or nothing yet (created, then removed again). Anything
// else there (a device, a named pipe, a socket, a directory, a symbolic link) is refused
// and not opened; nothing here blocks. The path is a file name, never a URL.
std::optional<OutputFileError> checkOutputPath(const std::string& path);

class Mp4Output {
 public:
  // Creates `path`, or truncates the regular file there; refuses anything else as
  // checkOutputPath does. Gives nullptr and the error on failure.
  static std::unique_ptr<Mp4Output> create(const std::string& path, OutputFileError& error);
  ~Mp4Output();
  Mp4Output(const Mp4Output&) = delete;
  Mp4Output& operator=(const Mp4Output&) = delete;

  // For the muxer's `pb`; owned here.
  AVIOContext* io() const { return io_; }
  int fd() const { return fd_; }

  // After avformat_write_header: writes the kept-back header, laid out for completion (or
  // as the muxer wrote it, when its shape is not the expected one: the file then simply
  // carries no length). 0 or a negative AVERROR code.
  int commitHeader();
  // Whether completeHeader can write the length.
  bool canCompleteHeader() const { return layout_.has_value(); }
  // After the trailer: writes the tracks' lengths (one per stream, in stream order) into
  // the header. 0 or a negative AVERROR code.
  int completeHeader(std::span<const TrackLength> lengths);
  // Flushes and closes the file. 0 or a negative AVERROR code.
  int close();

 private:
  explicit Mp4Output(int fd);
  static int writeCallback(void* opaque, uint8_t* data, int size);
  // The muxer marks where each fragment begins (a sync or boundary point with the time of
  // its first sample): its moof comes next, which tells how long it is and how far its
  // samples reach.
  static int writeMarkedCallback(void* opaque, uint8_t* data, int size, enum AVIODataMarkerType type, int64_t time);
  // Follows the fragment being written: reads its extent from its first bytes, and once
  // its last byte is written, writes the tracks' new ends into the header.
  int followFragment(const uint8_t* data, size_t size);
  static int64_t seekCallback(void* opaque, int64_t offset, int whence);
  int write(const uint8_t* data, size_t size);
  int64_t seek(int64_t offset, int whence);
  int writeAt(int64_t fileOffset, const uint8_t* data, size_t size);

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  bool headerCommitted_ = false;
  std::vector<uint8_t> header_;     // the muxer's bytes until commitHeader
  int64_t position_ = 0;            // the muxer's write position (its own offsets)
  int64_t end_ = 0;                 // the furthest it wrote
  int64_t headerEnd_ = 0;           // the muxer's size of the header
  int64_t shift_ = 0;               // file offset minus the muxer's, past the header
  std::optional<MovieHeaderLayout> layout_;
  // The fragment being written: its marker's time, where it starts (the muxer's offsets),
  // its first bytes until its extent is known, then where it ends and what it holds.
  std::optional<int64_t> fragmentTime_;
  int64_t fragmentStart_ = 0;
  bool readingFragmentHead_ = false;
  std::vector<uint8_t> fragmentHead_;
  std::optional<FragmentExtent> fragment_;
  std::vector<uint64_t> trackEnds_;  // per track of the layout, media timescale
};

}  // namespace vellmore::ffmpeg
