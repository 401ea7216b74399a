#pragma once
// A capture stream on an X server: MIT-SHM grabs of the root window (a display or a
// region of it), of a Composite pixmap (one window, also when covered), or of an XRender
// composition of the top-level windows without some applications' windows. Optional
// pointer (XFixes), idle frames while nothing changes (XDamage), and system audio from
// SystemAudioCapture.
#include <memory>
#include <string>

#include "platform/capture_service.h"

namespace vellmore {

// `displayName` as xcb_connect takes it (":N"; empty for $DISPLAY). Nothing is opened
// until startCapture. `delegate` must outlive the stream.
std::shared_ptr<CaptureStream> makeX11CaptureStream(const std::string& displayName, const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    StreamDelegate& delegate);

}  // namespace vellmore
