#pragma once
// Source choice from a content query's lists: what a backend does that lets the core pick
// by id (CaptureService::chooseSource's default).
#include <vector>

#include "platform/capture_service.h"

namespace vellmore {

// The display of `displays` whose frame overlaps `rect` with the largest area; ties keep
// the earlier display, and a zero-area overlap (touching edges) never wins. nullptr for
// an empty list or a rectangle on no display. Points into `displays`.
const CaptureDisplay* hostDisplay(const Rect& rect, const std::vector<CaptureDisplay>& displays);

// - Kind::Window: the first window of `content.windows` with that id, on the display that
//   shows most of it (else the first display); NoWindow when it is not there.
// - Kind::Display: the display with the id asked for, else the first one, leaving out the
//   applications of `content.applications` whose bundle id is asked to be left out but
//   keeping the first window with the excepted id; the crop as asked.
// NoDisplay when `content` has no display. Thread-agnostic.
SourceChoice resolveSourceFromContent(const SourceRequest& request, const ShareableContent& content);

}  // namespace vellmore
