#include "platform/ffmpeg/mp4_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellmore::ffmpeg {
namespace {

constexpr int kBufferSize = 64 * 1024;

}  // namespace

std::unique_ptr<Mp4Output> Mp4Output::create(const std::string& path, int& errorCode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    errorCode = AVERROR(errno);
    return nullptr;
  }
  std::unique_ptr<Mp4Output> output(new Mp4Output(fd));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer != nullptr) {
    output->io_ = avio_alloc_context(buffer, kBufferSize, 1, output.get(), nullptr, &Mp4Output::writeCallback,
                                     &Mp4Output::seekCallback);
    if (output->io_ == nullptr) av_free(buffer);
  }
  if (output->io_ == nullptr) {
    errorCode = AVERROR(ENOMEM);
    return nullptr;
  }
  errorCode = 0;
  return output;
}

Mp4Output::Mp4Output(int fd) : fd_(fd) {}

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

int64_t Mp4Output::seekCallback(void* opaque, int64_t offset, int whence) {
  return static_cast<Mp4Output*>(opaque)->seek(offset, whence);
}

int Mp4Output::write(const uint8_t* data, size_t size) {
  if (!headerCommitted_) {
    const auto at = static_cast<size_t>(position_);
    if (header_.size() < at + size) header_.resize(at + size);
    std::memcpy(header_.data() + at, data, size);
  } else {
    // The header is ours now: the muxer only writes past it (a fragmented file's header is
    // never rewritten).
    if (position_ < headerEnd_) return AVERROR(EINVAL);
    const int written = writeAt(position_ + shift_, data, size);
    if (written < 0) return written;
  }
  position_ += static_cast<int64_t>(size);
  end_ = std::max(end_, position_);
  return 0;
}

int64_t Mp4Output::seek(int64_t offset, int whence) {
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
  shift_ = static_cast<int64_t>(bytes.size()) - headerEnd_;
  headerCommitted_ = true;
  header_ = {};
  return 0;
}

int Mp4Output::completeHeader(std::span<const TrackLength> lengths) {
  if (!layout_) return 0;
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
    if (::close(fd_) != 0 && result == 0) result = AVERROR(errno);
    fd_ = -1;
  }
  return result;
}

}  // namespace vellmore::ffmpeg
