/*
 * Turns libav error codes into text, platform errors and exceptions, and mutes libav's log by
 * level and with an empty callback.
 */
#include "platform/ffmpeg/libav_error.h"

#include <cstdarg>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace vellmore::ffmpeg {

void silenceLibavLog() {
  av_log_set_level(AV_LOG_QUIET);
  av_log_set_callback([](void*, int, const char*, va_list) {});
}

std::string avErrorText(int errorCode) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror fails for a code it has no description for, so the number stands in.
  if (av_strerror(errorCode, text, sizeof text) < 0) return "error " + std::to_string(errorCode);
  return text;
}

PlatformError makeAvError(const std::string& context, int errorCode) {
  return PlatformError{kErrorDomain, errorCode, context + ": " + avErrorText(errorCode)};
}

int checkAv(int result, const char* context) {
  if (result < 0) throw LibavError(context, result);
  return result;
}

}  // namespace vellmore::ffmpeg
