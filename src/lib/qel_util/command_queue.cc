#include "qel_util/command_queue.h"

#include <chrono>
#include <exception>

#include "qel_util/exception.h"
#include "qel_util/log.h"

namespace qel_util {

namespace {

// Runs one command; what it throws is logged so the owning thread goes on.
void runCommand(Command* command) {
  try {
    command->execute();
  } catch (const BaseException& e) {
    Log::primary().error("command raised an exception: %s: %s", e.where(), e.what());
  } catch (const std::exception& e) {
    Log::primary().error("command raised an exception: %s", e.what());
  } catch (...) {
    Log::primary().error("command raised an unknown exception");
  }
}

}  // namespace

CommandQueue::~CommandQueue() = default;

void CommandQueue::enqueue(const AutoRefCount<Command>& command) {
  if (!command) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
  }
  ready_.notify_one();
}

void CommandQueue::waitAndExecute(int timeoutMs) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                    [this] { return !commands_.empty() || woken_; });
    woken_ = false;
  }
  executeAll();
}

void CommandQueue::executeAll() {
  std::deque<AutoRefCount<Command>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(commands_);
  }
  while (!batch.empty()) {
    runCommand(batch.front().get());
    batch.pop_front();  // drops the queue's reference after the run
  }
}

void CommandQueue::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  ready_.notify_all();
}

size_t CommandQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.size();
}

}  // namespace qel_util
