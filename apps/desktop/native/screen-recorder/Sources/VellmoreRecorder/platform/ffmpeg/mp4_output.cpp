/*
 * Holds the muxer's first bytes in memory until commitHeader, then sends each later write to the
 * file at the muxer's offset plus shift_. create() opens the file and builds an AVIOContext whose
 * callbacks find the object through their opaque pointer. write() and seek() keep position_ and
 * end_ in the muxer's own offsets, while writeAt() takes real file offsets. commitHeader has to
 * run before the first fragment is written, because it sets layout_ and shift_; completeHeader
 * follows the trailer, and close() comes last.
 */
#include "platform/ffmpeg/mp4_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errno_text.h"
#include "platform/unique_fd.h"

namespace vellmore::ffmpeg {
namespace {

// libavformat can hold this much before it calls back, so position_ may trail the muxer until
// avio_flush.
constexpr int kBufferSize = 64 * 1024;

OutputFileError systemError(int error) { return {AVERROR(error), errnoText(error)}; }

// What a file of `mode` is, for a refusal; nullptr for a regular file.
const char* notRegularKind(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISCHR(mode)) return "it is a character device";
  if (S_ISBLK(mode)) return "it is a block device";
  if (S_ISFIFO(mode)) return "it is a named pipe";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISLNK(mode)) return "it is a symbolic link";
  return "it is not a regular file";
}

// The regular file at `path` (created when nothing is there), open for writing and not
// truncated; `created` tells which. What stands at the path is looked at first and only a
// regular file is opened, so no device, pipe or socket sees an open() (with its side
// effects, or a pipe's wait for a reader). The open itself neither follows a link nor
// blocks, and what it opened is checked again, in case the path changed in between.
UniqueFd openRegularFile(const std::string& path, bool& created, OutputFileError& error) {
  created = false;
  struct stat before {};
  // lstat, not stat, so a symbolic link is judged itself and not by its target.
  const bool exists = ::lstat(path.c_str(), &before) == 0;
  if (!exists && errno != ENOENT) {
    error = systemError(errno);
    return {};
  }
  if (exists) {
    if (const char* kind = notRegularKind(before.st_mode)) {
      error = {AVERROR(EEXIST), kind};
      return {};
    }
  }
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_EXCL makes the open fail if a file appeared since lstat, and without O_CREAT it fails if the
  // file vanished, so `created` is true only for a file made here.
  UniqueFd fd(::open(path.c_str(), exists ? kFlags : kFlags | O_CREAT | O_EXCL, 0666));
  if (!fd.valid()) {
    error = systemError(errno);
    return {};
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    error = systemError(errno);
    return {};
  }
  if (const char* kind = notRegularKind(opened.st_mode)) {
    error = {AVERROR(EEXIST), kind};
    return {};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  created = !exists;
  return fd;
}

}  // namespace

std::optional<OutputFileError> checkOutputPath(const std::string& path) {
  bool created = false;
  OutputFileError error;
  UniqueFd fd = openRegularFile(path, created, error);
  if (!fd.valid()) return error;
  if (created) {
    // Remove only the file made here: the path must still name it.
    struct stat made {}, there {};
    // Inode numbers repeat across file systems, so the device has to match too.
    if (::fstat(fd.get(), &made) == 0 && ::lstat(path.c_str(), &there) == 0 && made.st_dev == there.st_dev &&
        made.st_ino == there.st_ino) {
      ::unlink(path.c_str());
    }
  }
  return std::nullopt;
}

std::unique_ptr<Mp4Output> Mp4Output::create(const std::string& path, OutputFileError& error) {
  bool created = false;
  UniqueFd fd = openRegularFile(path, created, error);
  if (!fd.valid()) return nullptr;
  // Truncation waits until the opened file has passed its checks, so a refused path keeps its
  // contents.
  if (!created && ::ftruncate(fd.get(), 0) != 0) {
    error = systemError(errno);
    return nullptr;
  }
  // From here the object owns the descriptor, and its destructor closes it on the failure return
  // below.
  std::unique_ptr<Mp4Output> output(new Mp4Output(fd.release()));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer != nullptr) {
    output->io_ = avio_alloc_context(buffer, kBufferSize, 1, output.get(), nullptr, &Mp4Output::writeCallback,
                                     &Mp4Output::seekCallback);
    if (output->io_ == nullptr) {
      av_free(buffer);
    } else {
      // libavformat calls this in place of writeCallback and flushes at a new mark, so a marked
      // call starts with the first byte after the mark.
      output->io_->write_data_type = &Mp4Output::writeMarkedCallback;
    }
  }
  if (output->io_ == nullptr) {
    error = systemError(ENOMEM);
    return nullptr;
  }
  return output;
}

Mp4Output::Mp4Output(int fd) : fd_(fd) {}

// Nothing is flushed here: without close(), bytes still in the buffer are lost. The buffer is
// freed through io_ because libavformat may have replaced it, and avio_context_free leaves it
// alone.
Mp4Output::~Mp4Output() {
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
}

int Mp4Output::writeCallback(void* opaque, uint8_t* data, int size) {
  const int written = static_cast<Mp4Output*>(opaque)->write(data, static_cast<size_t>(size));
  return written < 0 ? written : size;
}

int Mp4Output::writeMarkedCallback(void* opaque, uint8_t* data, int size, enum AVIODataMarkerType type, int64_t time) {
  auto* self = static_cast<Mp4Output*>(opaque);
  const bool fragmentMark = (type == AVIO_DATA_MARKER_SYNC_POINT || type == AVIO_DATA_MARKER_BOUNDARY_POINT) &&
                            time != AV_NOPTS_VALUE && self->headerCommitted_ && self->layout_;
  // Runs before the bytes are written, while position_ is still the fragment's first offset. A
  // repeated mark with the same time does not restart the reading.
  if (fragmentMark && self->fragmentTime_ != time) {
    self->fragmentTime_ = time;
    self->fragmentStart_ = self->position_;
    self->readingFragmentHead_ = true;
    self->fragmentHead_.clear();
    self->fragment_.reset();
  }
  return writeCallback(opaque, data, size);
}

int Mp4Output::followFragment(const uint8_t* data, size_t size) {
  constexpr size_t kLongestHead = 1 << 20;  // a moof of many thousand samples
  if (readingFragmentHead_) {
    // The head is below the limit whenever it is being read, so the subtraction cannot wrap.
    fragmentHead_.insert(fragmentHead_.end(), data, data + std::min(size, kLongestHead - fragmentHead_.size()));
    FragmentExtent extent = readFragmentExtent(fragmentHead_);
    const FragmentExtent::Reading reading = extent.reading;  // read before the extent is moved on
    if (reading == FragmentExtent::Reading::Read) fragment_ = std::move(extent);
    // A head that is no fragment or reaches the limit is given up, and the header keeps the ends
    // it had.
    if (reading != FragmentExtent::Reading::NeedMore || fragmentHead_.size() >= kLongestHead) {
      readingFragmentHead_ = false;
      fragmentHead_ = {};
    }
  }
  // Both sides are muxer offsets: a fragment of 5000 bytes starting at 1000 is whole once end_
  // reaches 6000.
  if (!fragment_ || end_ < fragmentStart_ + static_cast<int64_t>(fragment_->bytes)) return 0;
  // Whole on disk: its tracks end where its samples do (the muxer numbers tracks from 1).
  trackEnds_.resize(layout_->tracks.size(), 0);
  for (const auto& track : fragment_->trackEnds) {
    if (track.trackId >= 1 && track.trackId <= trackEnds_.size())
      trackEnds_[track.trackId - 1] = std::max(trackEnds_[track.trackId - 1], track.end);
  }
  // Cleared so that later writes do not patch the header again for the same fragment.
  fragment_.reset();
  std::vector<TrackLength> lengths;
  for (size_t index = 0; index < trackEnds_.size(); ++index) {
    // An end of 180000 at a timescale of 90000 means two seconds, counted from zero.
    lengths.push_back({0, static_cast<int64_t>(trackEnds_[index]), 1, layout_->tracks[index].mediaTimescale});
  }
  for (const auto& patch : completeMovieHeader(*layout_, lengths)) {
    // Patch offsets lie inside the laid-out header, so shift_ is not added.
    const int written = writeAt(static_cast<int64_t>(patch.offset), patch.bytes.data(), patch.bytes.size());
    if (written < 0) return written;
  }
  return 0;
}

int64_t Mp4Output::seekCallback(void* opaque, int64_t offset, int whence) {
  return static_cast<Mp4Output*>(opaque)->seek(offset, whence);
}

int Mp4Output::write(const uint8_t* data, size_t size) {
  if (!headerCommitted_) {
    const auto at = static_cast<size_t>(position_);
    // Only grows: when the muxer seeks back to fill in a box size, the bytes are replaced in place
    // and the rest stays.
    if (header_.size() < at + size) header_.resize(at + size);
    std::memcpy(header_.data() + at, data, size);
  } else {
    // The header is ours now: the muxer only writes past it (a fragmented file's header is
    // never rewritten).
    if (position_ < headerEnd_) return AVERROR(EINVAL);
    // If a 1000-byte header was laid out as 1060 bytes, shift_ is 60 and the muxer's offset 1000
    // lands at 1060.
    const int written = writeAt(position_ + shift_, data, size);
    if (written < 0) return written;
  }
  position_ += static_cast<int64_t>(size);
  end_ = std::max(end_, position_);
  if (headerCommitted_ && layout_) return followFragment(data, size);
  return 0;
}

int64_t Mp4Output::seek(int64_t offset, int whence) {
  // AVSEEK_FORCE is a flag added to whence, so it is masked off before the comparison.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return end_;
    case SEEK_SET: break;
    case SEEK_CUR: offset += position_; break;
    case SEEK_END: offset += end_; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  position_ = offset;
  return position_;
}

int Mp4Output::writeAt(int64_t fileOffset, const uint8_t* data, size_t size) {
  while (size > 0) {
    // pwrite leaves the descriptor's own offset alone, so header patches can come between fragment
    // writes. A short write continues with the remaining bytes.
    const ssize_t written = ::pwrite(fd_, data, size, fileOffset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    data += written;
    size -= static_cast<size_t>(written);
    fileOffset += written;
  }
  return 0;
}

int Mp4Output::commitHeader() {
  avio_flush(io_);
  if (io_->error < 0) return io_->error;
  headerEnd_ = static_cast<int64_t>(header_.size());
  if (position_ != headerEnd_) return AVERROR(EINVAL);  // the muxer is not where the header ends
  layout_ = layOutMovieHeader(header_);
  const std::vector<uint8_t>& bytes = layout_ ? layout_->bytes : header_;
  const int written = writeAt(0, bytes.data(), bytes.size());
  if (written < 0) return written;
  // Zero when the header was written as the muxer made it.
  shift_ = static_cast<int64_t>(bytes.size()) - headerEnd_;
  headerCommitted_ = true;
  header_ = {};
  return 0;
}

int Mp4Output::completeHeader(std::span<const TrackLength> lengths) {
  if (!layout_) return 0;
  // Flushed before patching: a last fragment still in the buffer would otherwise write its own
  // ends over these lengths when it came through later.
  avio_flush(io_);
  if (io_->error < 0) return io_->error;
  const auto patches = completeMovieHeader(*layout_, lengths);
  if (patches.empty()) return AVERROR(EINVAL);
  for (const auto& patch : patches) {
    const int written = writeAt(static_cast<int64_t>(patch.offset), patch.bytes.data(), patch.bytes.size());
    if (written < 0) return written;
  }
  return 0;
}

int Mp4Output::close() {
  int result = 0;
  if (io_ != nullptr) {
    avio_flush(io_);
    result = io_->error;
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) {
    // The first error is the one reported, but the descriptor is closed either way.
    if (::close(fd_) != 0 && result == 0) result = AVERROR(errno);
    fd_ = -1;
  }
  return result;
}

}  // namespace vellmore::ffmpeg
