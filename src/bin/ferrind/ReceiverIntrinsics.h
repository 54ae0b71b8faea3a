// The Python module `_ferrind`, through which the code of a received message
// acts back on the receiver:
//
//   _ferrind.abortMsg(receiverId, msgId)           drop the rest of a message
//   _ferrind.setMsgDesc(receiverId, msgId, text)   describe it in log lines
//   _ferrind.decrementInterest(receiverId, msgId)  of no further interest
//   _ferrind.setTime(seconds, milliseconds)        heartbeat of the sender
//
// A heartbeat that differs from the machine's clock by more than the
// time-drift threshold sets the clock (the effective user id is root around
// that one call only) and pushes the event "Set.Time" with the value
// "<seconds> <milliseconds> <drift ms>" on "SystemEventChannel".
//
// The functions run on the execution thread (inside a message's code) and
// raise RuntimeError when no execution thread exists. A failed switch back
// from root ends the process at once: received code never goes on running
// with raised privileges.
#ifndef FERRIND_RECEIVER_INTRINSICS_H_
#define FERRIND_RECEIVER_INTRINSICS_H_

#include <string>

namespace ferrind {

// Where the clock event goes. Implementations are called on the execution
// thread only.
class EventSink {
 public:
  virtual ~EventSink() {}
  virtual void push(const std::string& channel, const std::string& type,
                    const std::string& value) = 0;
};

extern const char* const kSystemEventChannel;  // "SystemEventChannel"
extern const char* const kSetTimeEvent;        // "Set.Time"

// Registers `_ferrind`. REQUIRES: the interpreter runs and the caller holds
// the GIL. Returns false when the module could not be registered.
bool initIntrinsics();
// Nothing to undo; the cleanup paired with initIntrinsics().
void uninitIntrinsics();
// Sends every later clock event to `sink` (not owned; null: events are
// logged as not pushed). Returns the sink replaced.
EventSink* setEventSink(EventSink* sink);

}  // namespace ferrind

#endif  // FERRIND_RECEIVER_INTRINSICS_H_
