// Scripted sessions for the addon's tests: nothing is shown; JavaScript drives each session
// through the `__test` export (this file is only in quorvel-web-auth-scripted.node). Every
// JavaScript environment (the main thread, each worker) has sessions and hooks of its own.
//
//   __test.sessions()             every session created so far, oldest first:
//                                 {id, url, callbackScheme, window, ephemeral, started,
//                                  cancelled, completed}
//   __test.refuseNextStart()      the next session's start() returns false
//   __test.complete(id, how[, delayMs])
//                                 completes session `id` as the platform would. `how` is
//                                 {url} | {error: "cancelled"} | {error: "failed", description}
//                                 | {} (neither). Without delayMs it runs right now on the
//                                 JavaScript thread; with it, on a thread of its own after
//                                 delayMs. Returns false when the session was already completed.
#include "session.h"

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

// What the tests can see of one session. Kept after the session object is gone.
struct ScriptedRecord {
  std::uint32_t id = 0;
  std::string url;
  std::string callbackScheme;
  std::optional<NativeWindowId> window;
  BrowserDataMode dataMode = BrowserDataMode::Persistent;
  bool started = false;
  bool cancelled = false;
  // Guards `completion` and `completed`: completions run on timer threads too.
  std::mutex mutex;
  CompletionHandler completion;
  bool completed = false;

  // Any thread. Hands the handler out once, then releases it as a platform would.
  std::optional<CompletionHandler> takeCompletion() {
    std::lock_guard lock(mutex);
    if (completed) return std::nullopt;
    completed = true;
    return std::exchange(completion, nullptr);
  }
};

class ScriptedSession final : public Session {
 public:
  explicit ScriptedSession(std::shared_ptr<ScriptedRecord> record, bool refuseStart)
      : record_(std::move(record)), refuseStart_(refuseStart) {}

  void setPresentationContextProvider(std::shared_ptr<PresentationAnchor> anchor) override {
    anchor_ = std::move(anchor);
  }
  void setBrowserDataMode(BrowserDataMode mode) override { record_->dataMode = mode; }

  bool start() override {
    // The anchor is resolved when the sheet is presented, that is now.
    record_->window = anchor_ ? anchor_->window : std::nullopt;
    if (refuseStart_) return false;
    record_->started = true;
    return true;
  }
  void cancel() override { record_->cancelled = true; }

 private:
  std::shared_ptr<ScriptedRecord> record_;
  std::shared_ptr<PresentationAnchor> anchor_;
  bool refuseStart_;
};

// Delayed completions, one thread each; all stopped and joined when the env tears down.
class DelayedCompletions {
 public:
  void schedule(std::chrono::milliseconds delay, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](const Worker& worker) { return worker.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{
        std::jthread([delay, job = std::move(job), finished](const std::stop_token& stop) {
          std::mutex waitMutex;
          std::condition_variable_any wake;
          std::unique_lock waitLock(waitMutex);
          // Wakes early only when stopped, and then drops the job.
          if (!wake.wait_for(waitLock, stop, delay, [] { return false; }) && !stop.stop_requested()) {
            job();
          }
          finished->store(true);
        }),
        finished});
  }

  void stopAll() {
    std::list<Worker> stopping;
    {
      std::lock_guard lock(mutex_);
      stopping.swap(threads_);
    }
    stopping.clear();  // jthread requests stop and joins
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mutex_;
  std::list<Worker> threads_;
};

// The sessions of one environment. JavaScript thread only, except the records' guarded fields.
class ScriptedBackend final : public SessionBackend {
 public:
  ScriptedBackend() = default;
  ~ScriptedBackend() override {
    delayed_.stopAll();
    // The records hold completion handlers, and those hold the sign-in records.
    records_.clear();
  }

  std::shared_ptr<Session> createSession(std::string url, std::string callbackScheme,
                                         CompletionHandler completion) override {
    auto record = std::make_shared<ScriptedRecord>();
    record->id = static_cast<std::uint32_t>(records_.size() + 1);
    record->url = std::move(url);
    record->callbackScheme = std::move(callbackScheme);
    record->completion = std::move(completion);
    records_.push_back(record);
    return std::make_shared<ScriptedSession>(record, std::exchange(refuseNextStart_, false));
  }

  const std::vector<std::shared_ptr<ScriptedRecord>>& records() const { return records_; }
  void refuseNextStart() { refuseNextStart_ = true; }
  DelayedCompletions& delayed() { return delayed_; }

 private:
  std::vector<std::shared_ptr<ScriptedRecord>> records_;
  bool refuseNextStart_ = false;
  DelayedCompletions delayed_;  // emptied (joined) before the records go
};

// The backend a hook was defined for.
ScriptedBackend* BackendOf(napi_env env, napi_callback_info info, size_t* argc, napi_value* argv) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, argc, argv, nullptr, &data) != napi_ok) return nullptr;
  return static_cast<ScriptedBackend*>(data);
}

napi_value Undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value Boolean(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_get_boolean(env, flag, &value);
  return value;
}

napi_value String(napi_env env, const std::string& text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.c_str(), text.size(), &value);
  return value;
}

std::optional<std::string> StringProperty(napi_env env, napi_value object, const char* name) {
  bool has = false;
  if (napi_has_named_property(env, object, name, &has) != napi_ok || !has) return std::nullopt;
  napi_value value = nullptr;
  napi_get_named_property(env, object, name, &value);
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::string text(length, '\0');
  napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  return text;
}

napi_value Sessions(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  ScriptedBackend* backend = BackendOf(env, info, &argc, nullptr);
  if (backend == nullptr) return nullptr;
  napi_value list = nullptr;
  napi_create_array_with_length(env, backend->records().size(), &list);
  std::uint32_t index = 0;
  for (const auto& record : backend->records()) {
    napi_value item = nullptr;
    napi_create_object(env, &item);
    napi_value id = nullptr;
    napi_create_uint32(env, record->id, &id);
    napi_set_named_property(env, item, "id", id);
    napi_set_named_property(env, item, "url", String(env, record->url));
    napi_set_named_property(env, item, "callbackScheme", String(env, record->callbackScheme));
    napi_value window = nullptr;
    if (record->window) {
      napi_create_bigint_uint64(env, *record->window, &window);
    } else {
      napi_get_null(env, &window);
    }
    napi_set_named_property(env, item, "window", window);
    napi_set_named_property(env, item, "ephemeral",
                            Boolean(env, record->dataMode == BrowserDataMode::Ephemeral));
    napi_set_named_property(env, item, "started", Boolean(env, record->started));
    napi_set_named_property(env, item, "cancelled", Boolean(env, record->cancelled));
    bool completed = false;
    {
      std::lock_guard lock(record->mutex);
      completed = record->completed;
    }
    napi_set_named_property(env, item, "completed", Boolean(env, completed));
    napi_set_element(env, list, index++, item);
  }
  return list;
}

napi_value RefuseNextStart(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  ScriptedBackend* backend = BackendOf(env, info, &argc, nullptr);
  if (backend == nullptr) return nullptr;
  backend->refuseNextStart();
  return Undefined(env);
}

napi_value Complete(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  ScriptedBackend* backend = BackendOf(env, info, &argc, argv);
  if (backend == nullptr) return nullptr;
  std::uint32_t id = 0;
  if (argc < 2 || napi_get_value_uint32(env, argv[0], &id) != napi_ok || id == 0 ||
      id > backend->records().size()) {
    napi_throw_error(env, nullptr, "complete(id, how[, delayMs]) needs a known session id");
    return nullptr;
  }
  std::optional<std::string> url = StringProperty(env, argv[1], "url");
  std::optional<std::string> errorName = StringProperty(env, argv[1], "error");
  std::optional<SessionError> error;
  if (errorName) {
    error = SessionError{*errorName == "cancelled" ? SessionErrorKind::CancelledLogin
                                                   : SessionErrorKind::Other,
                         StringProperty(env, argv[1], "description").value_or(""),
                         StringProperty(env, argv[1], "reason").value_or("")};
  }
  std::optional<std::chrono::milliseconds> delay;
  if (argc >= 3) {
    double delayMs = 0;
    if (napi_get_value_double(env, argv[2], &delayMs) == napi_ok && delayMs >= 0) {
      delay = std::chrono::milliseconds(static_cast<std::int64_t>(delayMs));
    }
  }

  std::shared_ptr<ScriptedRecord> record = backend->records()[id - 1];
  auto run = [record, url, error] {
    if (auto completion = record->takeCompletion(); completion && *completion) {
      (*completion)(url, error);
    }
  };
  if (!delay) {
    bool wasCompleted = false;
    {
      std::lock_guard lock(record->mutex);
      wasCompleted = record->completed;
    }
    run();
    return Boolean(env, !wasCompleted);
  }
  backend->delayed().schedule(*delay, std::move(run));
  return Boolean(env, true);
}

}  // namespace

std::unique_ptr<SessionBackend> createSessionBackend(napi_env env, napi_value exports) {
  auto backend = std::make_unique<ScriptedBackend>();
  napi_property_descriptor hooks[] = {
      {"sessions", nullptr, Sessions, nullptr, nullptr, nullptr, napi_default, backend.get()},
      {"refuseNextStart", nullptr, RefuseNextStart, nullptr, nullptr, nullptr, napi_default,
       backend.get()},
      {"complete", nullptr, Complete, nullptr, nullptr, nullptr, napi_default, backend.get()},
  };
  napi_value testExports = nullptr;
  if (napi_create_object(env, &testExports) != napi_ok ||
      napi_define_properties(env, testExports, 3, hooks) != napi_ok ||
      napi_set_named_property(env, exports, "__test", testExports) != napi_ok) {
    napi_throw_error(env, nullptr, "quorvel-web-auth-scripted could not define its test hooks");
    return nullptr;
  }
  return backend;
}

}  // namespace quorvel
