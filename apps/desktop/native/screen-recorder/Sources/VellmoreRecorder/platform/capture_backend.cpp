/*
 * Collects capture backends in one process-wide list, picks one for the session that three
 * environment variables describe, and words the error when none fits. The list has no lock, so
 * adding must be over before lookups begin.
 */
#include "platform/capture_backend.h"

#include <algorithm>
#include <cstdlib>

namespace vellmore {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

SessionEnvironment SessionEnvironment::current() {
  return {environmentValue("WAYLAND_DISPLAY"), environmentValue("DISPLAY"), environmentValue("XDG_SESSION_TYPE")};
}

// The local static is built on the first call, so static initialisers in other files can register
// in any order.
CaptureBackendRegistry& CaptureBackendRegistry::instance() {
  static CaptureBackendRegistry registry;
  return registry;
}

void CaptureBackendRegistry::add(CaptureBackend backend) { backends_.push_back(std::move(backend)); }

const CaptureBackend* CaptureBackendRegistry::choose(const SessionEnvironment& session) const {
  const CaptureBackend* best = nullptr;
  // The strict > keeps the earlier backend on a tie: priorities 10, 20, 20 give the second. An
  // empty servesSession is skipped, since calling it would throw.
  for (const CaptureBackend& backend : backends_)
    if (backend.servesSession && backend.servesSession(session) && (!best || backend.priority > best->priority))
      best = &backend;
  return best;
}

std::vector<std::string> CaptureBackendRegistry::names() const {
  std::vector<std::string> names;
  for (const CaptureBackend& backend : backends_) names.push_back(backend.name);
  // Registration order across files is not fixed; sorting keeps the message stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string noCaptureBackendMessage(const SessionEnvironment& session) {
  if (session.waylandDisplay.empty() && session.x11Display.empty())
    return "no display: neither WAYLAND_DISPLAY nor DISPLAY is set";
  std::string names;
  for (const std::string& name : CaptureBackendRegistry::instance().names())
    names += (names.empty() ? "" : ", ") + name;
  return "no capture backend serves this session (built in: " + (names.empty() ? std::string("none") : names) + ")";
}

}  // namespace vellmore
