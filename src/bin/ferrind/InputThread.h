// The input thread: owns every port listener, waits until one of their
// sockets has a datagram, has it read and processed, and runs the requests
// that the execution thread queues (abort, describe, cull) between waits.
//
// Each turn waits once, then serves the listeners found readable in
// rounds: one datagram per listener a round, in configuration order, until
// each has run dry or kMaxRoundsPerTurn rounds have passed. So listeners
// take turns datagram by datagram, a flood on one never holds up another,
// and the wait is paid once per burst rather than once per datagram (a
// listener reads its socket a batch at a time; datagrams it has read and
// not processed when a turn ends are served in the next turn without a
// wait). The wait lasts at most the configured datagram time-out; with the
// rounds it bounds how long a queued request or a stop waits. After the
// rounds each listener skips the losses of its FEC-encoded messages that
// have gone quiet (PacketProcessor::flushFecLossesOfQuietMsgs).
// Nothing that arrives on a socket or in a request ends the thread: failures
// are logged and the next turn goes on.
//
// A process-wide singleton made on the main thread (init), started after the
// execution thread exists, stopped before it, destroyed by uninit.
// abortMsg, setMsgDesc and cullMsgs may be called from any thread; all else
// runs on the input thread.
#ifndef FERRIND_INPUT_THREAD_H_
#define FERRIND_INPUT_THREAD_H_

#include <poll.h>

#include <string>
#include <vector>

#include "qel_util/ref_count.h"
#include "qel_util/thread.h"
#include "src/bin/ferrind/PacketProcessor.h"

namespace ferrind {

class InputThread : public qel_util::CommandableThread {
 public:
  // Creates the singleton with one listener per configured PortListener.
  // Throws a listener's qel_util::InitException (no instance is left), or
  // qel_util::Bug "InputThread already initialized".
  static void init();
  // Stops the body if it still runs and destroys the singleton;
  // qel_util::Bug "InputThread not initialized" when there is none.
  static void uninit();
  // The singleton, unchecked (null when there is none).
  static InputThread* instance() { return instance_; }

  // The most datagrams one listener reads in one turn, between two runs of
  // the queued requests.
  static constexpr int kMaxRoundsPerTurn = 40;

  // Queue a request and return at once. A receiver id that names no
  // listener is logged when the request runs; an unknown message id is
  // ignored.
  void abortMsg(int receiverId, unsigned long msgId);
  void setMsgDesc(int receiverId, unsigned long msgId, const std::string& description);
  void cullMsgs();

  // The listeners, in configuration order. Only the input thread (or any
  // thread before start()) may use them.
  const std::vector<qel_util::AutoRefCount<PacketProcessor>>& processors() const {
    return processors_;
  }

 protected:
  void run() override;

 private:
  InputThread();
  ~InputThread() override;

  void waitForInput();
  void handleAbortMsg(int receiverId, unsigned long msgId);
  void handleSetMsgDesc(int receiverId, unsigned long msgId, const std::string description);
  void handleCullMsgs();
  PacketProcessor* findProcessor_(int receiverId) const;

  static InputThread* instance_;

  std::vector<qel_util::AutoRefCount<PacketProcessor>> processors_;
  std::vector<struct pollfd> pollSet_;
  std::vector<size_t> serving_;  // listeners still read in this turn
  int waitTimeoutMs_ = -1;  // read from the configuration on the first wait
};

}  // namespace ferrind

#endif  // FERRIND_INPUT_THREAD_H_
