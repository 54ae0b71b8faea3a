// The execution thread: runs what the received messages ask for.
//
// The input side calls the queuing entry points; each copies its arguments
// into a command, queues it on this thread and returns at once, from any
// thread. The handlers run later on this thread, in queue order, so for one
// message the start is handled before its segments and its end after them.
// Everything else here (abortMsg, setMsgDesc, decrementInterest,
// isMsgActive) runs on this thread only, from the handlers or from the
// Python code they run.
//
// A message is named by (receiverId, msgId): the socket descriptor of the
// listener that received it and the 32-bit id of its datagram header. While
// a message is active it has a Python namespace, made and destroyed through
// `_createMsgNamespace` and `_destroyMsgNamespace` of the loaded module
// qel.embedded.ferrind; its command segments run through `_runCmdString`.
// Python sees msgId as a signed 32-bit number.
//
// The input side's tests link testing/ExecutionRecorder.cc, a stand-in that
// defines the members below and records every call, instead of the real
// ExecutionThread.cc.
#ifndef FERRIND_EXECUTION_THREAD_H_
#define FERRIND_EXECUTION_THREAD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel_util/thread.h"
#include "src/bin/ferrind/InputLink.h"

namespace ferrind {

class ExecutionThread : public qel_util::CommandableThread {
 public:
  // Creates the singleton: looks up qel.embedded.ferrind among the loaded
  // modules (REQUIRES: the interpreter runs) and publishes the count of
  // messages of interest. Throws qel_util::InitException when the module or
  // one of its functions is missing, qel_util::Bug "ExecutionThread already
  // initialized" when the singleton exists. `input` (not owned) receives the
  // requests to the input side and must outlive the thread.
  static void init(InputLink* input);
  // The same, with ferrind's input thread as the input side.
  static void init();
  // Stops the body if it runs, then destroys the singleton;
  // qel_util::Bug "ExecutionThread not initialized" when none.
  static void uninit();
  // The singleton, unchecked: null before init() and after uninit().
  static ExecutionThread* instance() { return instance_; }

  // Queuing entry points, from any thread.

  // A message's first datagram was taken in order: its namespace is made.
  // Also raises the count of messages of interest (atomically).
  void msgStarted(int receiverId, unsigned long msgId);
  // A message left the input side: `complete` when all its datagrams
  // arrived, false when it was dropped, aborted or timed out. No effect for
  // a message that is not active.
  void msgEnded(int receiverId, unsigned long msgId, bool complete);
  // A complete command segment: decompressed by `compression`, then run
  // in the message's namespace as Python source (encoding 0) or as a
  // marshalled object (encoding 1).
  void runCmdSegment(int receiverId, unsigned long msgId, unsigned char encoding,
                     unsigned char compression, const std::string& data);
  // A file transfer of the message begins; `size` is the size its header
  // announces.
  void fileStarted(const std::string& fileName, int receiverId, unsigned long msgId,
                   unsigned long size);
  // The next chunk of the message's transfer of `fileName` (may be empty).
  // Chunks of one transfer queued one after another travel in one command
  // as long as this thread has not taken it; each is still handled on its
  // own, in order.
  void fileData(const std::string& fileName, int receiverId, unsigned long msgId,
                std::string_view data);
  // The transfer's last chunk has been passed on; `lostDatagrams` of its
  // datagrams were lost on the way (the file lacks their bytes).
  void fileEnded(const std::string& fileName, int receiverId, unsigned long msgId,
                 unsigned char compression, unsigned long lostDatagrams);
  // The transfer will never end (its message was dropped): discard it.
  void fileStopped(const std::string& fileName, int receiverId, unsigned long msgId);

  // On this thread only.

  // Asks the input side to drain and end the message, and destroys its
  // namespace at once.
  void abortMsg(int receiverId, unsigned long msgId);
  // Passes a description of the message on to the input side.
  void setMsgDesc(int receiverId, unsigned long msgId, const std::string& description);
  // Lowers the count of messages of interest by one.
  void decrementInterest(int receiverId, unsigned long msgId);
  bool isMsgActive(int receiverId, unsigned long msgId) const;

  // From any thread. The message whose command segment runs now: false
  // when none does.
  bool runningMsg(int* receiverId, uint32_t* msgId) const;
  // From another thread, when the body did not stop in time: stops every
  // file transfer in progress (its stop line logged, its temporary file
  // removed) and makes every later file notification do nothing. Waits at
  // most `timeoutMs` for the body to finish the file notification it is
  // handling; false when it did not (nothing is stopped then).
  bool abandonTransfers(int timeoutMs);
  // From another thread, when the body did not stop in time: the ids of
  // the complete messages (all their datagrams arrived) with a command
  // segment queued and not yet taken, each once, in queue order, the
  // running message left out. From then on the body runs no command
  // segment any more, so that those are all the complete messages whose
  // code was received and is not run. The code of a message still arriving
  // goes with the message, as its file transfers do.
  std::vector<uint32_t> abandonQueuedCode();
  // The warning that names what abandonQueuedCode() returned: "1 complete
  // message not run: msg 7", "3 complete messages not run: msgs 7, 8, -5"
  // (ids as signed 32-bit numbers, as every line prints them), at most
  // kMsgIdsNamed of them, then " and N more". Empty for no ids.
  static std::string codeNotRunWarning(const std::vector<uint32_t>& ids);
  static constexpr size_t kMsgIdsNamed = 20;

  // Messages started less those of no further interest. Any thread.
  long interestingMsgs() const { return __atomic_load_n(&interestingMsgs_, __ATOMIC_RELAXED); }
  // The name the count is published under in the value table.
  static const char* const kInterestingMsgsName;

  // For tests, with the body not started: run what is queued on the
  // calling thread; start the turns of the body; make one turn.
  void executeQueuedForTesting() { commandQueue_.executeAll(); }
  void beginTurnsForTesting() { beginTurns_(); }
  void turnForTesting() { turn_(); }

 protected:
  void run() override;

 private:
  // The Python functions, the active messages, the file transfers and the
  // turn counters: used on this thread only.
  struct State;
  // Consecutive chunks of one transfer, queued as one command.
  class FileDataBatch;

  explicit ExecutionThread(InputLink* input);
  ~ExecutionThread() override;

  void handleMsgStarted(int receiverId, unsigned long msgId);
  void handleMsgEnded(int receiverId, unsigned long msgId);
  void handleCmdSegment(int receiverId, unsigned long msgId, unsigned char encoding,
                        unsigned char compression, std::string data);
  void handleFileStarted(const std::string& fileName, int receiverId, unsigned long msgId,
                         unsigned long size);
  void handleFileDataBatch_(FileDataBatch& batch);
  // Queues a command after any open batch of chunks: later chunks go into
  // a new batch behind it.
  void queueCommand_(const qel_util::AutoRefCount<qel_util::Command>& command);
  void handleFileEnded(const std::string& fileName, int receiverId, unsigned long msgId,
                       unsigned char compression, unsigned long lostDatagrams);
  void handleFileStopped(const std::string& fileName, int receiverId, unsigned long msgId);

  void beginTurns_();
  void turn_();

  static ExecutionThread* instance_;

  InputLink* const input_;
  State* state_;  // owned
  long interestingMsgs_ = 0;  // atomic access only
};

}  // namespace ferrind

#endif  // FERRIND_EXECUTION_THREAD_H_
