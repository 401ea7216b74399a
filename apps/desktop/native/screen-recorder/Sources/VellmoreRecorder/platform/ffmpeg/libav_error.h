#pragma once
// Errors of libav calls as platform errors and exceptions.
#include <string>

#include "platform/platform_error.h"

namespace vellmore::ffmpeg {

inline constexpr const char* kErrorDomain = "FFmpeg";

// The readable text of an AVERROR code ("No space left on device").
std::string avErrorText(int errorCode);
// `context` followed by ": " and the text of `errorCode`.
PlatformError makeAvError(const std::string& context, int errorCode);

// Thrown by the encoders; carries the error that fails the writer.
class LibavError : public PlatformException {
 public:
  using PlatformException::PlatformException;
  LibavError(const std::string& context, int errorCode) : PlatformException(makeAvError(context, errorCode)) {}
};

// Routes libav's log (and x264's, which libavcodec passes on to it) away from standard
// error, which the recorder leaves empty: errors reach the host as values. Any thread;
// idempotent.
void silenceLibavLog();

// Throws LibavError when `result` is a negative AVERROR code; gives it back otherwise.
int checkAv(int result, const char* context);

}  // namespace vellmore::ffmpeg
