#include "src/bin/ferrind/ChannelEventSink.h"

#include "ClientCore/Event.hh"
#include "qel_client/GenericChannelPush.h"

namespace ferrind {

ChannelEventSink::ChannelEventSink() {}

ChannelEventSink::~ChannelEventSink() {}

void ChannelEventSink::push(const std::string& channel, const std::string& type,
                            const std::string& value) {
  if (!pusher_) pusher_.reset(new QEL_Client::GenericChannelPush(true));
  ClientCore::Event event;
  event.type = CORBA::string_dup(type.c_str());
  event.value = CORBA::string_dup(value.c_str());
  CORBA::Any any;
  any <<= event;
  pusher_->push(channel, any);  // a failure is logged by the pusher
}

void ChannelEventSink::release() { pusher_.reset(); }

}  // namespace ferrind
