/*
 * Joins the X11 grab loop to the generic threaded stream, which gets a factory for the loop
 * instead of a finished one.
 */
#include "platform/x11/x11_capture_stream.h"

#include "platform/stream/threaded_capture_stream.h"
#include "platform/x11/x11_grab_loop.h"

namespace vellmore {

std::shared_ptr<CaptureStream> makeX11CaptureStream(const std::string& displayName, const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    StreamDelegate& delegate) {
  return stream::makeThreadedCaptureStream(
      configuration, delegate,
      [displayName, filter, configuration](stream::FrameSink& sink) -> std::unique_ptr<stream::FrameProducer> {
        return x11capture::makeGrabLoop(displayName, filter, configuration, sink);
      });
}

}  // namespace vellmore
