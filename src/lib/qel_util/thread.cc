#include "qel_util/thread.h"

#include <chrono>
#include <exception>

#include "qel_util/exception.h"
#include "qel_util/log.h"

namespace qel_util {

Thread::Thread(const std::string& name) : name_(name), state_(std::make_shared<State>()) {}

Thread::~Thread() {
  stopFlag_.store(true, std::memory_order_release);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from its own exit callback
  } else {
    thread_.join();
  }
}

bool Thread::start() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->started) return false;
  stopFlag_.store(false, std::memory_order_release);
  try {
    state_->running = true;
    thread_ = std::thread(&Thread::body_, this, state_);
  } catch (const std::system_error& e) {
    state_->running = false;
    Log::primary().error("can't start thread '%s': %s", name_.c_str(), e.what());
    return false;
  }
  state_->started = true;
  return true;
}

void Thread::body_(Thread* self, std::shared_ptr<State> state) {
  try {
    self->run();
  } catch (const BaseException& e) {
    Log::primary().error("thread '%s' ended by an exception: %s: %s", self->name_.c_str(),
                         e.where(), e.what());
  } catch (const std::exception& e) {
    Log::primary().error("thread '%s' ended by an exception: %s", self->name_.c_str(), e.what());
  } catch (...) {
    Log::primary().error("thread '%s' ended by an unknown exception", self->name_.c_str());
  }
  ExitCallback callback = self->exitCallback_.load();
  // The callback may delete the object: from here on only `state` is used.
  if (callback != nullptr) callback(self);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->running = false;
  }
  state->ended.notify_all();
}

bool Thread::stop(int timeoutMs) {
  stopFlag_.store(true, std::memory_order_release);
  stopRequested_();
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->started) return true;
  // The body can't end while its own thread waits for it.
  if (thread_.get_id() == std::this_thread::get_id()) return !state_->running;
  State* state = state_.get();
  bool ended = state->ended.wait_for(
      lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
      [state] { return !state->running; });
  if (!ended) return false;
  lock.unlock();
  joinIfEnded_();
  return true;
}

void Thread::joinIfEnded_() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->running && thread_.joinable() &&
      thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void Thread::setExitCallback(ExitCallback callback) { exitCallback_.store(callback); }

bool Thread::isRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

CommandableThread::CommandableThread(const std::string& name) : Thread(name) {}

}  // namespace qel_util
