#pragma once
// State the writer shares with its input threads: the muxer (one output file behind a
// mutex), the status and first error, and the session's start and end on the host clock.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_writer.h"
#include "platform/ffmpeg/libav_handles.h"
#include "platform/ffmpeg/movie_header.h"
#include "platform/ffmpeg/mp4_output.h"

namespace vellmore::ffmpeg {

class WriterCore {
 public:
  // Allocates the MP4 muxer for `path` and checks that the file can be created (it is
  // created and removed again, so a writer that never starts leaves nothing behind).
  // Throws PlatformException.
  explicit WriterCore(std::string path);

  const std::string& path() const { return path_; }

  // Setup, before the inputs' threads run (startWriting's thread).
  AVFormatContext* formatContext() { return format_.get(); }
  // Opens the file and writes the header: fragments every `fragmentIntervalUs`, flushed
  // as they are written, and a movie header with room for the recording's length. False
  // on failure (the writer is then failed).
  bool open(int64_t fragmentIntervalUs);

  // Writes one packet (timestamps in its stream's time base) through the interleaver;
  // takes over the packet's data. False, and the writer failed, on error. Thread-safe.
  bool writePacket(AVPacket* packet);
  // Ends the movie fragment being written with the packets muxed so far (those the
  // interleaver still holds go into the next). Thread-safe; a failure fails the writer.
  void flushFragment();
  // Writes the last fragment, the recording's length into the movie header, closes the
  // file and checks that the path still names it. Called once, after every input thread
  // ended. Sets Completed or Failed.
  void close();

  WriterStatus status() const { return status_.load(); }
  bool isWriting() const { return status_.load() == WriterStatus::Writing; }
  std::optional<PlatformError> error() const;
  // Makes the writer failed with `error`, unless it already failed. Thread-safe.
  void fail(PlatformError error);

  // Host-clock nanoseconds; kUnset until the session times are given.
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> sessionStartNs{kUnset};
  std::atomic<int64_t> sessionEndNs{kUnset};

  // Set while adding inputs, before their threads run: the file has a picture track.
  bool hasVideo = false;
  // The latest presentation time (host ns) offered to the video input, kUnset before the
  // first. The session ends no earlier (it ends at the latest frame), and the picture ends
  // after that, so audio up to here never outlasts the picture. Appending thread writes,
  // the audio encoding thread reads.
  std::atomic<int64_t> videoReachNs{kUnset};
  void noteVideoTime(int64_t ns) {
    int64_t seen = videoReachNs.load();
    while (ns > seen && !videoReachNs.compare_exchange_weak(seen, ns)) {
    }
  }

 private:
  // Under mutex_.
  void checkIoError(const char* what);

  std::string path_;
  mutable std::mutex mutex_;  // guards format_, output_ and lengths_ once writing, and error_
  FormatContextPtr format_;
  std::unique_ptr<Mp4Output> output_;  // the file behind format_->pb, from open
  std::vector<TrackLength> lengths_;   // per stream, in its time base, from the packets written
  std::atomic<WriterStatus> status_{WriterStatus::Unknown};
  std::optional<PlatformError> error_;
  dev_t fileDevice_ = 0;
  ino_t fileInode_ = 0;
};

}  // namespace vellmore::ffmpeg
