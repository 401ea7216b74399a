#pragma once
// Running applications from /proc: an application's "bundle" is its executable,
// /proc/<pid>/exe resolved.
#include "platform/running_applications.h"

namespace vellmore {

class ProcRunningApplications final : public RunningApplications {
 public:
  // None for pid <= 0, a process that does not exist or whose executable cannot be read
  // (another user's process) or was deleted. Thread-safe (no state).
  std::optional<std::string> bundlePath(int32_t processId) override;
};

}  // namespace vellmore
