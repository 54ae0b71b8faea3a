#include "test/support/test_event_consumer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qel_util/corba_helper.h"

namespace qel_test {

struct TestEventConsumer::Queue {
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::deque<CORBA::Any> events;
};

namespace {

class ConsumerServant : public POA_CosEventComm::PushConsumer {
 public:
  explicit ConsumerServant(std::shared_ptr<TestEventConsumer::Queue> queue)
      : queue_(std::move(queue)) {}

  void push(const CORBA::Any& data) override {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->events.push_back(data);
    queue_->arrived.notify_all();
  }
  void disconnect_push_consumer() override {}

 private:
  std::shared_ptr<TestEventConsumer::Queue> queue_;
};

}  // namespace

TestEventConsumer::TestEventConsumer(const std::string& channel)
    : queue_(std::make_shared<Queue>()) {
  poa_ = resolve_initial<PortableServer::POA>("RootPOA");
  if (CORBA::is_nil(poa_)) return;
  try {
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    manager->activate();
    ConsumerServant* servant = new ConsumerServant(queue_);
    id_ = poa_->activate_object(servant);
    active_ = true;
    servant->_remove_ref();
    CORBA::Object_var obj = poa_->id_to_reference(id_);
    CosEventComm::PushConsumer_var self = CosEventComm::PushConsumer::_narrow(obj);

    CosEventChannelAdmin::EventChannel_var ec =
        lookup_object<CosEventChannelAdmin::EventChannel>(channel);
    if (CORBA::is_nil(ec)) return;
    CosEventChannelAdmin::ConsumerAdmin_var admin = ec->for_consumers();
    CosEventChannelAdmin::ProxyPushSupplier_var supplier = admin->obtain_push_supplier();
    supplier->connect_push_consumer(self);
    supplier_ = supplier._retn();
  } catch (const CORBA::Exception&) {
    supplier_ = CosEventChannelAdmin::ProxyPushSupplier::_nil();
  }
}

TestEventConsumer::~TestEventConsumer() {
  try {
    if (!CORBA::is_nil(supplier_)) supplier_->disconnect_push_supplier();
  } catch (const CORBA::Exception&) {
    // The channel may be gone already.
  }
  try {
    if (active_) poa_->deactivate_object(id_);
  } catch (const CORBA::Exception&) {
  }
}

bool TestEventConsumer::connected() const { return !CORBA::is_nil(supplier_); }

bool TestEventConsumer::next(CORBA::Any* out, int timeoutMs) {
  std::unique_lock<std::mutex> lock(queue_->mutex);
  if (!queue_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return !queue_->events.empty(); })) {
    return false;
  }
  *out = queue_->events.front();
  queue_->events.pop_front();
  return true;
}

size_t TestEventConsumer::pending() const {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  return queue_->events.size();
}

}  // namespace qel_test
