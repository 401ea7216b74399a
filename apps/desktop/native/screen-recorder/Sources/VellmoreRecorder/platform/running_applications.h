#pragma once
// Running-application lookup by process id.
#include <cstdint>
#include <optional>
#include <string>

namespace vellmore {

class RunningApplications {
 public:
  virtual ~RunningApplications() = default;
  // File-system path of the application's bundle (on Linux: its executable), or none when
  // there is no such process or no known location.
  virtual std::optional<std::string> bundlePath(int32_t processId) = 0;
};

}  // namespace vellmore
