#include "qel_client/GenericChannelPush.h"

#include "qel_util/corba_helper.h"
#include "qel_util/log.h"

namespace QEL_Client {

GenericChannelPush::GenericChannelPush(bool cacheConsumers) : cacheConsumers_(cacheConsumers) {}

// The map's holders release the consumers; none is disconnected.
GenericChannelPush::~GenericChannelPush() {}

bool GenericChannelPush::push(const std::string& channel, CORBA::Any& data) {
  CosEventChannelAdmin::ProxyPushConsumer_var consumer;
  try {
    auto cached = cacheConsumers_ ? pushMap_.find(channel) : pushMap_.end();
    if (cached != pushMap_.end()) {
      consumer = CosEventChannelAdmin::ProxyPushConsumer::_duplicate(cached->second);
    } else {
      consumer = get_push_consumer(channel);
      if (CORBA::is_nil(consumer)) {
        qel_util::Log::primary().error("Error getting push consumer for %s. Aborting push.",
                                       channel.c_str());
        return false;
      }
      if (pushMap_.find(channel) == pushMap_.end()) {
        pushMap_[channel] = CosEventChannelAdmin::ProxyPushConsumer::_duplicate(consumer);
      }
      qel_util::Log::primary().info("Channel '%s' not in push map, adding it.", channel.c_str());
    }
    consumer->push(data);
  } catch (const CORBA::SystemException&) {
    pushMap_.erase(channel);
    return false;
  } catch (const CORBA::UserException&) {
    // A consumer that refuses pushes (Disconnected) would refuse every
    // later one too: fetch a new one next time, and let the caller know.
    pushMap_.erase(channel);
    throw;
  }
  return true;
}

}  // namespace QEL_Client
