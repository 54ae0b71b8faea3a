// Pushes the receiver's events as ClientCore::Event values on CORBA event
// channels, keeping each channel's consumer after its first use.
// Used on the execution thread only; release() drops the kept consumers and
// must run before the ORB shuts down.
#ifndef FERRIND_CHANNEL_EVENT_SINK_H_
#define FERRIND_CHANNEL_EVENT_SINK_H_

#include <memory>
#include <string>

#include "src/bin/ferrind/ReceiverIntrinsics.h"

namespace QEL_Client {
class GenericChannelPush;
}

namespace ferrind {

class ChannelEventSink : public EventSink {
 public:
  ChannelEventSink();
  ~ChannelEventSink() override;

  void push(const std::string& channel, const std::string& type,
            const std::string& value) override;
  // Drops the kept consumers (a later push fetches them again).
  void release();

 private:
  std::unique_ptr<QEL_Client::GenericChannelPush> pusher_;
};

}  // namespace ferrind

#endif  // FERRIND_CHANNEL_EVENT_SINK_H_
