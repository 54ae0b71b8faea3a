// The execution thread: runs what the received messages ask for.
//
// This header holds what the input side relies on; the execution side adds
// its own members and handlers. Every entry point below copies its arguments
// into a command, queues it on this thread and returns at once; it may be
// called from any thread (the input thread calls them). The handlers run
// later on this thread, in queue order, so for one message the start is
// handled before its segments and its end after them.
//
// A message is named by (receiverId, msgId): the socket descriptor of the
// listener that received it and the 32-bit id of its datagram header.
//
// The input side's tests link testing/ExecutionRecorder.cc, a stand-in that
// defines the members below and records every call, instead of the real
// ExecutionThread.cc.
#ifndef FERRIND_EXECUTION_THREAD_H_
#define FERRIND_EXECUTION_THREAD_H_

#include <string>

#include "qel_util/thread.h"

namespace ferrind {

class ExecutionThread : public qel_util::CommandableThread {
 public:
  // Creates the singleton; qel_util::Bug "ExecutionThread already
  // initialized" when it exists.
  static void init();
  // Destroys it; qel_util::Bug "ExecutionThread not initialized" when none.
  static void uninit();
  // The singleton, unchecked: null before init() and after uninit().
  static ExecutionThread* instance() { return instance_; }

  // A message's first datagram was taken in order: its namespace is made.
  // Also raises the count of messages of interest (atomically).
  void msgStarted(int receiverId, unsigned long msgId);
  // A message left the input side (complete, dropped, aborted, timed out).
  // No effect for a message that is not active.
  void msgEnded(int receiverId, unsigned long msgId);
  // A complete command segment: decompressed by `compression`, then run
  // in the message's namespace as Python source (encoding 0) or as a
  // marshalled code object (encoding 1).
  void runCmdSegment(int receiverId, unsigned long msgId, unsigned char encoding,
                     unsigned char compression, const std::string& data);
  // A file transfer begins; `size` is the size its header announces.
  void fileStarted(const std::string& fileName, int receiverId, unsigned long msgId,
                   unsigned long size);
  // The next chunk of a transfer's contents (may be empty).
  void fileData(const std::string& fileName, const std::string& data);
  // The transfer's last chunk has been passed on.
  void fileEnded(const std::string& fileName, unsigned char compression);
  // The transfer will never end (its message was dropped): discard it.
  void fileStopped(unsigned long msgId, const std::string& fileName);

 protected:
  void run() override;

 private:
  ExecutionThread();
  ~ExecutionThread() override;

  static ExecutionThread* instance_;
};

}  // namespace ferrind

#endif  // FERRIND_EXECUTION_THREAD_H_
