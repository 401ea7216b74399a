#include "platform/linux/proc_running_applications.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace vellmore {

std::optional<std::string> ProcRunningApplications::bundlePath(int32_t processId) {
  if (processId <= 0) return std::nullopt;
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(processId) + "/exe", error);
  if (error || target.empty()) return std::nullopt;
  std::string path = target.string();
  // The kernel marks a replaced or removed executable; that path leads nowhere.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) return std::nullopt;
  return path;
}

}  // namespace vellmore
