#include "qel_util/thread.h"

#include <chrono>
#include <exception>

#include "qel_util/exception.h"
#include "qel_util/log.h"

namespace qel_util {

Thread::Thread(const std::string& name) : name_(name) {}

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
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return false;
  stopFlag_.store(false, std::memory_order_release);
  try {
    running_ = true;
    thread_ = std::thread(&Thread::body_, this);
  } catch (const std::system_error& e) {
    running_ = false;
    Log::primary().error("can't start thread '%s': %s", name_.c_str(), e.what());
    return false;
  }
  started_ = true;
  return true;
}

void Thread::body_() {
  try {
    run();
  } catch (const BaseException& e) {
    Log::primary().error("thread '%s' ended by an exception: %s: %s", name_.c_str(), e.where(),
                         e.what());
  } catch (const std::exception& e) {
    Log::primary().error("thread '%s' ended by an exception: %s", name_.c_str(), e.what());
  } catch (...) {
    Log::primary().error("thread '%s' ended by an unknown exception", name_.c_str());
  }
  ExitCallback callback = exitCallback_.load();
  if (callback != nullptr) callback(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  ended_.notify_all();
}

bool Thread::stop(int timeoutMs) {
  stopFlag_.store(true, std::memory_order_release);
  stopRequested_();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return true;
  bool ended = ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                               [this] { return !running_; });
  if (!ended) return false;
  lock.unlock();
  joinIfEnded_();
  return true;
}

void Thread::joinIfEnded_() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_ && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void Thread::setExitCallback(ExitCallback callback) { exitCallback_.store(callback); }

bool Thread::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

CommandableThread::CommandableThread(const std::string& name) : Thread(name) {}

}  // namespace qel_util
