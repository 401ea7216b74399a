/*
 * Keeps the whole help text as one compile-time constant and hands out a view of it, so nothing is
 * formatted or copied when help is asked for.
 */
#include "frontend/usage.h"

namespace vellmore {

// The defaults are typed by hand: 30 and 1080 repeat Options::fps and Options::maxHeight, so a
// change there needs the same change here.
std::string_view usageText() {
  // Descriptions start in column 25; --include-window is deliberately not listed.
  static constexpr std::string_view kText =
      "vellmore-recorder --output <file.mp4> [options]\n"
      "\n"
      "  --output <path>       where to write the mp4 (required)\n"
      "  --display <id>        CGDirectDisplayID, defaults to the main display\n"
      "  --window <id>         CGWindowID, captures one window instead of a display\n"
      "  --fps <n>             frames per second, default 30\n"
      "  --max-height <n>      downscale cap on height, default 1080\n"
      "  --crop <x,y,w,h>      capture only this region, in display points\n"
      "  --system-audio        capture audio playing on this Mac\n"
      "  --show-cursor         draw the pointer into the video\n"
      "  --hold                start the stream, then wait for `go` on stdin\n"
      "                        before writing (`cancel` ends it with no file)\n"
      "  --window-frames       with --window, report the window's frame as it moves\n"
      "  --list                print the available displays as JSON and exit\n"
      "  --windows             print the on-screen windows, front to back, and exit\n"
      "  --check-permission    report whether screen recording is allowed, and exit\n"
      "  --request-permission  raise the system permission dialog, and exit";
  // The view points into a string literal, which lives as long as the process, so callers may keep
  // it without copying.
  return kText;
}

}  // namespace vellmore
