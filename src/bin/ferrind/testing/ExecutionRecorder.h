// A recording stand-in for the execution thread, for tests and benchmarks.
//
// Linking ExecutionRecorder.cc in place of the real ExecutionThread.cc makes
// every ExecutionThread entry point append one line here, at once, on the
// calling thread, instead of queuing work:
//   "start <msgId>"                       msgStarted
//   "end <msgId>"                         msgEnded
//   "cmd <msgId> <enc> <comp> <data>"     runCmdSegment
//   "file-start <msgId> <name> <size>"    fileStarted
//   "file-data <name> <data>"             fileData
//   "file-end <name> <comp> <lost>"       fileEnded
//   "file-stop <msgId> <name>"            fileStopped
// Message ids print unsigned. The receiver ids are kept apart (receiverIds).
// Thread-safe.
#ifndef FERRIND_TESTING_EXECUTION_RECORDER_H_
#define FERRIND_TESTING_EXECUTION_RECORDER_H_

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ferrind_test {

class ExecutionRecorder {
 public:
  static ExecutionRecorder& get();

  void record(int receiverId, const std::string& line);
  std::vector<std::string> lines() const;
  // Receiver ids of the recorded lines that carry one.
  std::vector<int> receiverIds() const;
  void clear();
  // False: record nothing (benchmarks).
  void setEnabled(bool enabled);
  bool enabled() const;
  // Waits until at least `count` lines are recorded; false after
  // `timeoutMs` milliseconds.
  bool waitForLines(size_t count, int timeoutMs) const;
  // Waits until `line` is recorded; false after `timeoutMs` milliseconds.
  bool waitForLine(const std::string& line, int timeoutMs) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<int> receiverIds_;
  bool enabled_ = true;
};

}  // namespace ferrind_test

#endif  // FERRIND_TESTING_EXECUTION_RECORDER_H_
