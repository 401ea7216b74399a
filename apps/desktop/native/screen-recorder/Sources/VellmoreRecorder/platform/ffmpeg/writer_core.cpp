/*
 * Muxes encoded packets into a fragmented MP4 and carries the file from an early path check to a
 * final Completed or Failed status. The constructor sets up the muxer, open() creates the file and
 * writes the header, writePacket() and flushFragment() feed it, and close() ends it. The streams
 * must be on the format context before open(), which sizes the per-track lengths from them.
 * Packets are accepted only while the status is Writing, and the first failure ends that. Writing,
 * flushing, closing and error access share mutex_, so these calls can come from different threads.
 */
#include "platform/ffmpeg/writer_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/diagnostic_log.h"
#include "platform/errno_text.h"
#include "platform/ffmpeg/libav_error.h"

namespace vellmore::ffmpeg {
namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

PlatformError outputError(const std::string& path, const OutputFileError& error) {
  return PlatformError{kErrorDomain, error.code, "cannot create " + quoted(path) + ": " + error.reason};
}

}  // namespace

WriterCore::WriterCore(std::string path) : path_(std::move(path)) {
  AVFormatContext* raw = nullptr;
  const int allocated = avformat_alloc_output_context2(&raw, nullptr, "mp4", path_.c_str());
  if (allocated < 0 || raw == nullptr) throw PlatformException(makeAvError("cannot set up the MP4 muxer", allocated));
  format_.reset(raw);

  // A path the file cannot be written at fails here, before anything starts; the file
  // itself only appears once writing starts.
  if (auto refused = checkOutputPath(path_)) throw PlatformException(outputError(path_, *refused));
}

bool WriterCore::open(int64_t fragmentIntervalUs) {
  AVFormatContext* format = format_.get();
  OutputFileError refused;
  output_ = Mp4Output::create(path_, refused);
  if (!output_) {
    fail(outputError(path_, refused));
    return false;
  }
  // Remembers which file the descriptor refers to, so close() can tell whether the path still
  // leads to it.
  struct stat info {};
  if (::fstat(output_->fd(), &info) == 0) {
    fileDevice_ = info.st_dev;
    fileInode_ = info.st_ino;
  }
  format->pb = output_->io();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Packets go to the file as soon as they are muxed, so a killed process leaves every
  // complete fragment readable.
  format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  format->flush_packets = 1;
  // Audio may pause (a suspended source): don't hold video back for long waiting for it.
  format->max_interleave_delta = 1'000'000;

  // No mfra index at the end: the muxer lists every fragment in it as a place to start
  // decoding, and most of ours start between key frames. Players find their way by the
  // fragments' own sample flags instead.
  AVDictionary* rawOptions = nullptr;
  av_dict_set(&rawOptions, "movflags", "+frag_keyframe+empty_moov+default_base_moof+skip_trailer", 0);
  av_dict_set_int(&rawOptions, "frag_duration", fragmentIntervalUs, 0);
  logLine("writer", "fragmented MP4, a fragment at least every ", fragmentIntervalUs / 1000, " ms");
  const int written = avformat_write_header(format, &rawOptions);
  // The muxer leaves the options it did not recognise in the dictionary; owning it here frees them
  // on the failure return too.
  DictionaryPtr leftOver(rawOptions);
  if (written < 0) {
    fail(makeAvError("cannot write the header of " + quoted(path_), written));
    return false;
  }
  const int committed = output_->commitHeader();
  if (committed < 0) {
    fail(makeAvError("cannot write the header of " + quoted(path_), committed));
    return false;
  }
  // INT64_MAX marks a track without samples: the first packet's time always replaces it through
  // std::min, and close() tests for it.
  lengths_.assign(format->nb_streams, TrackLength{INT64_MAX, 0, 1, 1});
  status_.store(WriterStatus::Writing);
  return true;
}

// The packet's reference is used up on every path: dropped here when the writer is not running,
// otherwise taken over by the muxer, even on failure.
bool WriterCore::writePacket(AVPacket* packet) {
  std::lock_guard lock(mutex_);
  if (status_.load() != WriterStatus::Writing) {
    av_packet_unref(packet);
    return false;
  }
  if (packet->stream_index >= 0 && static_cast<size_t>(packet->stream_index) < lengths_.size() &&
      packet->pts != AV_NOPTS_VALUE) {
    // Measured before the write, which leaves the packet blank. Packets with pts 0, 2, 1 and
    // duration 1 give an end of 3, as the largest end counts, not the last.
    TrackLength& length = lengths_[static_cast<size_t>(packet->stream_index)];
    length.firstDts = std::min(length.firstDts, packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts);
    length.end = std::max(length.end, packet->pts + packet->duration);
  }
  const int written = av_interleaved_write_frame(format_.get(), packet);
  if (written < 0) {
    // Set directly because fail() would lock mutex_ again.
    error_ = makeAvError("cannot write " + quoted(path_), written);
    status_.store(WriterStatus::Failed);
    return false;
  }
  checkIoError("cannot write");
  return status_.load() == WriterStatus::Writing;
}

void WriterCore::flushFragment() {
  std::lock_guard lock(mutex_);
  if (status_.load() != WriterStatus::Writing) return;
  // A null packet makes the muxer write out what it has buffered; packets still waiting in the
  // interleaving queue stay there. A positive result also means success.
  const int flushed = av_write_frame(format_.get(), nullptr);
  if (flushed < 0) {
    error_ = makeAvError("cannot write " + quoted(path_), flushed);
    status_.store(WriterStatus::Failed);
    return;
  }
  checkIoError("cannot write");
}

// Catches write errors that the I/O context recorded though the muxer call returned success. The
// caller holds mutex_.
void WriterCore::checkIoError(const char* what) {
  AVIOContext* io = format_->pb;
  if (io != nullptr && io->error < 0 && !error_) {
    error_ = makeAvError(std::string(what) + " " + quoted(path_), io->error);
    status_.store(WriterStatus::Failed);
  }
}

void WriterCore::close() {
  std::lock_guard lock(mutex_);
  AVFormatContext* format = format_.get();
  // A second call, or one before the file was created, ends here.
  if (!output_) return;
  if (status_.load() == WriterStatus::Writing) {
    const int trailer = av_write_trailer(format);
    if (trailer < 0 && !error_) {
      error_ = makeAvError("cannot finish " + quoted(path_), trailer);
      status_.store(WriterStatus::Failed);
    }
    checkIoError("cannot finish");
  }
  // Read again because the trailer may have failed; the header is completed only after the last
  // fragment is out.
  if (status_.load() == WriterStatus::Writing) {
    std::vector<TrackLength> lengths = lengths_;
    for (size_t index = 0; index < lengths.size(); ++index) {
      TrackLength& length = lengths[index];
      if (length.firstDts == INT64_MAX) length.firstDts = length.end = 0;  // no sample
      // Read from the stream now, since writing the header may have changed the time base that was
      // asked for.
      const AVRational timeBase = format->streams[index]->time_base;
      length.timeBaseNum = timeBase.num;
      length.timeBaseDen = timeBase.den;
    }
    const int completed = output_->completeHeader(lengths);
    if (completed < 0 && !error_) {
      error_ = makeAvError("cannot finish " + quoted(path_), completed);
      status_.store(WriterStatus::Failed);
    }
  }
  // The I/O context belongs to output_, so the muxer lets go of it before output_ is destroyed.
  // This also runs after a failure, so the file is closed either way.
  format->pb = nullptr;
  const int closed = output_->close();
  output_.reset();
  if (closed < 0 && !error_) {
    error_ = makeAvError("cannot close " + quoted(path_), closed);
    status_.store(WriterStatus::Failed);
  }
  if (status_.load() != WriterStatus::Writing) return;
  // The file can vanish under an open descriptor (its folder removed): that is a lost
  // recording, not a finished one.
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    const int statError = errno;
    error_ = PlatformError{kErrorDomain, AVERROR(statError),
                           "the file " + quoted(path_) + " is gone: " + errnoText(statError)};
    status_.store(WriterStatus::Failed);
  } else if (fileInode_ != 0 && (info.st_ino != fileInode_ || info.st_dev != fileDevice_)) {
    error_ = PlatformError{kErrorDomain, AVERROR(ENOENT), "the file " + quoted(path_) + " was replaced while recording"};
    status_.store(WriterStatus::Failed);
  } else {
    status_.store(WriterStatus::Completed);
  }
}

std::optional<PlatformError> WriterCore::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void WriterCore::fail(PlatformError error) {
  std::lock_guard lock(mutex_);
  // The first error is kept, since later ones are often its consequences.
  if (error_) return;
  logLine("writer", "failed: ", error.message);
  error_ = std::move(error);
  status_.store(WriterStatus::Failed);
}

}  // namespace vellmore::ffmpeg
