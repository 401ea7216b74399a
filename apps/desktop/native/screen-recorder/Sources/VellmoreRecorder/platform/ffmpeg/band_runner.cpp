/*
 * Passes one job at a time to a helper thread through job_: run() sets the pointer and the helper
 * clears it when its band is done, so null means idle.
 */
#include "platform/ffmpeg/band_runner.h"

#include <pthread.h>

namespace vellmore::ffmpeg {

BandRunner::BandRunner() : thread_([this] { loop(); }) {}

BandRunner::~BandRunner() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BandRunner::run(int rows, int split, const std::function<void(int, int)>& job) {
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    first_ = split;
    // With 1080 rows split at 540, the helper gets job(540, 540).
    count_ = rows - split;
  }
  wake_.notify_one();
  job(0, split);
  std::unique_lock lock(mutex_);
  // The helper uses `job` through a pointer, so returning earlier could leave it dangling.
  done_.wait(lock, [this] { return job_ == nullptr; });
}

void BandRunner::loop() {
  pthread_setname_np(pthread_self(), "writer-bands");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
    if (job_ == nullptr) return;  // stopped with nothing to do
    const auto* job = job_;
    const int first = first_, count = count_;
    lock.unlock();
    (*job)(first, count);
    lock.lock();
    job_ = nullptr;
    done_.notify_one();
  }
}

}  // namespace vellmore::ffmpeg
