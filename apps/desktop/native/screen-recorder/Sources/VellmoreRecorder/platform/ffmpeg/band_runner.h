#pragma once
// Runs a job over the rows of a picture in two bands at once: the upper band on the calling
// thread, the lower one on a helper thread this object owns. For per-frame work on the
// encoder's serial path that splits by rows and is worth a thread wake-up (the colour
// conversion of a 2160p frame: 5-6 ms).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vellmore::ffmpeg {

class BandRunner {
 public:
  BandRunner();  // starts the helper thread
  ~BandRunner();  // stops and joins it
  BandRunner(const BandRunner&) = delete;
  BandRunner& operator=(const BandRunner&) = delete;

  // Calls job(0, split) here and job(split, rows - split) on the helper (first row, row
  // count); returns once both are done. One caller at a time; `job` must not throw.
  void run(int rows, int split, const std::function<void(int, int)>& job);

 private:
  void loop();  // the helper thread

  std::mutex mutex_;
  std::condition_variable wake_;  // a band to do, or stop
  std::condition_variable done_;  // the helper's band is done
  const std::function<void(int, int)>* job_ = nullptr;  // guarded by mutex_; set while a band waits or runs
  int first_ = 0, count_ = 0;                           // guarded by mutex_
  bool stop_ = false;                                   // guarded by mutex_
  std::thread thread_;
};

}  // namespace vellmore::ffmpeg
