// Pushes a CORBA Any on an event channel named by a string.
//
// The channel's proxy push consumer comes from the CORBA helper layer
// (get_push_consumer). With caching on, a consumer is kept after its first
// fetch and reused; after a CORBA system exception on a channel its entry is
// dropped, so the next push fetches a consumer again. Kept consumers are
// released, never disconnected, when the pusher is destroyed.
//
// Thread-safety: none; an instance is used by one thread at a time.
#ifndef QEL_CLIENT_GENERICCHANNELPUSH_H_
#define QEL_CLIENT_GENERICCHANNELPUSH_H_

#include <omniORB4/CORBA.h>
#include <COS/CosEventChannelAdmin.hh>

#include <map>
#include <string>

namespace QEL_Client {

class GenericChannelPush {
 public:
  explicit GenericChannelPush(bool cacheConsumers);
  ~GenericChannelPush();
  GenericChannelPush(const GenericChannelPush&) = delete;
  GenericChannelPush& operator=(const GenericChannelPush&) = delete;

  // Pushes `data` on `channel`. True when the channel's consumer accepted
  // it; false when no consumer could be had (logged) or on a CORBA system
  // exception (not logged). Other exceptions (a user exception of the
  // consumer) pass to the caller.
  bool push(const std::string& channel, CORBA::Any& data);

 private:
  std::map<std::string, CosEventChannelAdmin::ProxyPushConsumer_var> pushMap_;
  bool cacheConsumers_;
};

}  // namespace QEL_Client

#endif  // QEL_CLIENT_GENERICCHANNELPUSH_H_
