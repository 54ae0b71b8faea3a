// A thread-safe FIFO of commands, run on the thread that drains it.
//
// enqueue() may be called from any thread and returns at once; the queue
// keeps its own reference until the command has run. A command whose
// execute() throws is logged and dropped; the rest still run.
#ifndef QEL_UTIL_COMMAND_QUEUE_H_
#define QEL_UTIL_COMMAND_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <mutex>

#include "qel_util/command.h"

namespace qel_util {

class CommandQueue {
 public:
  CommandQueue() = default;
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  // Releases commands that never ran.
  ~CommandQueue();

  void enqueue(const AutoRefCount<Command>& command);
  // Waits at most `timeoutMs` milliseconds for a command (or wake()), then
  // runs everything queued, in order, on the calling thread.
  void waitAndExecute(int timeoutMs);
  // Runs everything queued, in order, without waiting.
  void executeAll();
  // Ends a wait in waitAndExecute() early.
  void wake();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AutoRefCount<Command>> commands_;
  bool woken_ = false;
};

}  // namespace qel_util

#endif  // QEL_UTIL_COMMAND_QUEUE_H_
