#pragma once
// The X11 capture thread's work (a stream::FrameProducer): connects, prepares a GrabSource
// and the frame slots, then paces grabs on an absolute timer. Each tick grabs the source
// with MIT-SHM into a free slot (scaling through a staging segment when sizes differ),
// draws the pointer when asked, and hands the frame on. While nothing changes (XDamage, and
// for a drawn pointer XInput 2 raw motion and XFixes cursor notify) it sends only a Complete
// repeat of the last picture every 100 ms, so a still screen keeps the recording's length,
// and the timer rests between those repeats; an event telling of a change brings the ticks
// back, and the next tick grabs. Made, run and destroyed on the capture thread.
#include <memory>
#include <string>

#include "platform/capture_service.h"
#include "platform/stream/threaded_capture_stream.h"

namespace vellmore::x11capture {

// `displayName` as xcb_connect takes it (":N"; empty for $DISPLAY).
std::unique_ptr<stream::FrameProducer> makeGrabLoop(std::string displayName, ContentFilter filter,
                                                    StreamConfiguration configuration, stream::FrameSink& sink);

}  // namespace vellmore::x11capture
