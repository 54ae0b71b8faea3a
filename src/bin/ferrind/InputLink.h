// The requests that the execution side sends to the input side.
//
// Each request is queued on the input thread and returns at once; the
// execution thread never waits for the input thread. Tests put a recorder
// in place of the input thread.
#ifndef FERRIND_INPUT_LINK_H_
#define FERRIND_INPUT_LINK_H_

#include <cstdint>
#include <string>

namespace ferrind {

class InputLink {
 public:
  virtual ~InputLink() {}
  // Drain the rest of the message and end it.
  virtual void abortMsg(int receiverId, uint32_t msgId) = 0;
  // Show `description` with the message in the input side's log lines.
  virtual void setMsgDesc(int receiverId, uint32_t msgId, const std::string& description) = 0;
  // End the messages that have timed out.
  virtual void cullMsgs() = 0;
};

// The link to ferrind's input thread (InputThread::instance()); requests
// made while no input thread exists are dropped. Never null.
InputLink* inputThreadLink();

}  // namespace ferrind

#endif  // FERRIND_INPUT_LINK_H_
