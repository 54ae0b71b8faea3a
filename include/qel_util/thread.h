// Threads with a stop flag, an exit callback and, for CommandableThread, a
// command queue.
//
// start() runs run() on a new thread. Bodies loop until shouldStop_() turns
// true. stop(ms) asks for the stop and waits at most `ms` milliseconds for the
// body to end. The exit callback is called on the thread, with the thread,
// whenever a started body ends: by itself, by a stop, or by an exception
// (which is logged first). A Thread object is never destroyed while its body
// runs: the destructor asks for the stop and waits for the body without limit.
// Because run() is virtual, a subclass whose body uses its own members must
// stop the thread in its own destructor. The exit callback may delete the
// thread: the destructor then leaves the ending thread to finish by itself
// (stop() called on the thread itself does not wait), and nothing touches
// the object once the callback has returned.
#ifndef QEL_UTIL_THREAD_H_
#define QEL_UTIL_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qel_util/command_queue.h"

namespace qel_util {

class Thread {
 public:
  typedef void (*ExitCallback)(Thread*);

  explicit Thread(const std::string& name = "Unnamed Thread");
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Starts the body. Returns false when already started or the thread could
  // not be created.
  virtual bool start();
  // Asks the body to stop and waits at most `timeoutMs` milliseconds.
  // Returns true when the body has ended (or never started). Called on the
  // thread itself (from the body or the exit callback) it does not wait and
  // returns false.
  virtual bool stop(int timeoutMs);
  // Null removes the callback.
  void setExitCallback(ExitCallback callback);
  const std::string& getName() const { return name_; }
  bool isRunning() const;

 protected:
  virtual void run() = 0;
  bool shouldStop_() const { return stopFlag_.load(std::memory_order_acquire); }
  // Called by stop() after the flag is set, so a waiting body can wake up.
  virtual void stopRequested_() {}

 private:
  // What the running body shares with the object. The body holds its own
  // reference, so the object may go (deleted from the exit callback) while
  // the body still reports its end here.
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool started = false;
    bool running = false;
  };

  static void body_(Thread* self, std::shared_ptr<State> state);
  void joinIfEnded_();

  const std::string name_;
  std::atomic<bool> stopFlag_{false};
  std::atomic<ExitCallback> exitCallback_{nullptr};
  const std::shared_ptr<State> state_;
  std::thread thread_;  // guarded by state_->mutex
};

class CommandableThread : public Thread {
 public:
  explicit CommandableThread(const std::string& name = "Unnamed CommandableThread");

  // Queues a command for this thread's body. Any thread; returns at once.
  void enqueueCommand_(const AutoRefCount<Command>& command) { commandQueue_.enqueue(command); }

 protected:
  void stopRequested_() override { commandQueue_.wake(); }

  CommandQueue commandQueue_;
};

}  // namespace qel_util

#endif  // QEL_UTIL_THREAD_H_
