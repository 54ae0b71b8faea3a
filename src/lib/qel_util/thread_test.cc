#include "qel_util/thread.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel_util/semaphore.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace qel_util {
namespace {

// Runs queued commands until stopped, like the daemons' worker threads.
class Worker : public CommandableThread {
 public:
  Worker() : CommandableThread("Worker") {}
  ~Worker() override { stop(5000); }

  void record(const std::string text) {
    seen.push_back(text);
    threads.push_back(std::this_thread::get_id());
    ++ran;
  }
  void queueRecord(const std::string& text) {
    AutoRefCount<Command> cmd(
        new CallbackCommand1<Worker, const std::string>(this, &Worker::record, text));
    enqueueCommand_(cmd);
  }

  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  std::atomic<int> ran{0};
  std::atomic<std::thread::id> bodyThread;

 protected:
  // Far longer than any test waits: only a stop ends the wait in time.
  static constexpr int kIdleWaitMs = 10 * qel_test::kPatientMs;

  void run() override {
    bodyThread = std::this_thread::get_id();
    while (!shouldStop_()) commandQueue_.waitAndExecute(kIdleWaitMs);
  }
};

TEST(CommandableThread, RunsCommandsInOrderOnItsOwnThread) {
  Worker worker;
  for (int i = 0; i < 100; ++i) worker.queueRecord(std::to_string(i));
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(qel_test::waitFor([&] { return worker.ran.load() == 100; }));
  // The worker is idle in its long wait: stop() wakes it.
  ASSERT_TRUE(worker.stop(qel_test::kPatientMs));
  ASSERT_EQ(100u, worker.seen.size());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(std::to_string(i), worker.seen[i]);
    EXPECT_EQ(worker.bodyThread.load(), worker.threads[i]);
  }
}

class Stubborn : public Thread {
 public:
  Stubborn() : Thread("Stubborn") {}
  ~Stubborn() override {
    release = true;
    stop(5000);
  }
  std::atomic<bool> release{false};

 protected:
  void run() override {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST(Thread, StopWaitsAtMostItsTimeOut) {
  Stubborn thread;
  ASSERT_TRUE(thread.start());
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread.stop(50));
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  // A stop that waited for the body would not return: it runs until released.
  EXPECT_LT(waited, std::chrono::milliseconds(qel_test::kPatientMs));
  EXPECT_TRUE(thread.isRunning());
  thread.release = true;
  EXPECT_TRUE(thread.stop(qel_test::kPatientMs));
  EXPECT_FALSE(thread.isRunning());
}

std::atomic<Thread*> g_exited{nullptr};
void noteExit(Thread* thread) { g_exited = thread; }

class Failing : public Thread {
 public:
  Failing() : Thread("Failing") {}
  ~Failing() override { stop(5000); }

 protected:
  void run() override { throw std::runtime_error("body failed"); }
};

TEST(Thread, ExitCallbackRunsAfterTheBodyThrows) {
  qel_test::LogCapture log;
  g_exited = nullptr;
  Failing thread;
  thread.setExitCallback(noteExit);
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.stop(qel_test::kPatientMs));
  EXPECT_EQ(&thread, g_exited.load());
  EXPECT_TRUE(log.contains(Severity::kError,
                           "thread 'Failing' ended by an exception: body failed"));
}

// Deletes itself from its exit callback, as an owner that lets a thread
// clean up after itself would.
class SelfDeleting : public CommandableThread {
 public:
  SelfDeleting() : CommandableThread("SelfDeleting") {}
  ~SelfDeleting() override {
    stop(5000);  // on its own thread: must not wait for itself
    destroyed = true;
  }
  static void deleteIt(Thread* thread) { delete thread; }
  static std::atomic<bool> destroyed;
  static std::atomic<pid_t> tid;

 protected:
  void run() override { tid = static_cast<pid_t>(syscall(SYS_gettid)); }
};
std::atomic<bool> SelfDeleting::destroyed{false};
std::atomic<pid_t> SelfDeleting::tid{0};

TEST(Thread, DeletedFromItsOwnExitCallback) {
  SelfDeleting::destroyed = false;
  SelfDeleting::tid = 0;
  SelfDeleting* thread = new SelfDeleting;
  thread->setExitCallback(SelfDeleting::deleteIt);
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(qel_test::waitFor([] { return SelfDeleting::destroyed.load(); }));
  // The thread ends by itself after its object is gone (the address
  // sanitizer reports any use of the freed object on the way).
  std::string task = "/proc/self/task/" + std::to_string(SelfDeleting::tid.load());
  EXPECT_TRUE(qel_test::waitFor([&] { return access(task.c_str(), F_OK) != 0; }));
}

TEST(Semaphore, PostedFromARealSignalHandler) {
  Semaphore sem;
  const int signals[] = {SIGUSR1, 0};
  SignalBridge::install(signals, &sem);
  EXPECT_FALSE(sem.wait(20));
  ASSERT_EQ(0, raise(SIGUSR1));
  EXPECT_TRUE(sem.wait(5000));
  EXPECT_EQ(SIGUSR1, SignalBridge::lastSignal());
  signal(SIGUSR1, SIG_DFL);
}

}  // namespace
}  // namespace qel_util
