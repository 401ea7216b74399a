#pragma once
// Ending a thread an object owns, from the object's destructor. The last owner may let go of
// the object on that very thread (inside work the thread runs, such as a completion): joining
// would then wait for itself, so the thread is detached and ends once that work returns. The
// thread must touch nothing of the object after such work; what it still needs it keeps in
// state of its own.
#include <thread>

namespace vellmore {

// Joins `thread`, or detaches it when called on it; nothing when it is not joinable.
inline void joinOrDetachIfCurrent(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

}  // namespace vellmore
