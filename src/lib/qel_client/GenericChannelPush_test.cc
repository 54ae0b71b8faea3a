#include "qel_client/GenericChannelPush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ClientCore/Event.hh"
#include "qel_client/client_test_environment.h"
#include "qel_util/corba_helper.h"
#include "test/support/log_capture.h"
#include "test/support/test_event_consumer.h"
#include "test/support/wait_for.h"

namespace QEL_Client {
namespace {

using qel_util::Severity;

CORBA::Any event(const char* type, const char* value) {
  ClientCore::Event e;
  e.type = type;
  e.value = value;
  CORBA::Any any;
  any <<= e;
  return any;
}

// The event's "type=value", or a text saying what else the Any held.
std::string received(qel_test::TestEventConsumer& consumer) {
  CORBA::Any any;
  if (!consumer.next(&any)) return "nothing received";
  const ClientCore::Event* e = nullptr;
  if (!(any >>= e)) return "not an Event";
  return std::string(e->type.in()) + "=" + e->value.in();
}

class GenericChannelPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = qel_test::uniqueName("Channel");
    ASSERT_TRUE(qel_test::createChannel(channel_));
  }

  std::string notInMap() const { return "Channel '" + channel_ + "' not in push map, adding it."; }
  size_t notInMapLines() const {
    size_t n = 0;
    for (const auto& line : log_.lines()) n += line.second == notInMap();
    return n;
  }

  std::string channel_;
  qel_test::LogCapture log_;
};

TEST_F(GenericChannelPushTest, CachingFetchesTheConsumerOnceAndDeliversEachEvent) {
  qel_test::TestEventConsumer consumer(channel_);
  ASSERT_TRUE(consumer.connected());
  GenericChannelPush pusher(true);
  CORBA::Any first = event("T", "1");
  CORBA::Any second = event("T", "2");
  EXPECT_TRUE(pusher.push(channel_, first));
  EXPECT_TRUE(pusher.push(channel_, second));
  EXPECT_EQ(received(consumer), "T=1");
  EXPECT_EQ(received(consumer), "T=2");
  EXPECT_EQ(notInMapLines(), 1u);
  EXPECT_TRUE(log_.contains(Severity::kInfo, notInMap()));
}

TEST_F(GenericChannelPushTest, WithoutCachingEveryPushFetchesAConsumer) {
  qel_test::TestEventConsumer consumer(channel_);
  GenericChannelPush pusher(false);
  CORBA::Any any = event("T", "v");
  EXPECT_TRUE(pusher.push(channel_, any));
  EXPECT_TRUE(pusher.push(channel_, any));
  EXPECT_EQ(notInMapLines(), 2u);
  EXPECT_EQ(received(consumer), "T=v");
  EXPECT_EQ(received(consumer), "T=v");
}

TEST_F(GenericChannelPushTest, AChannelWithoutConsumerFailsEveryTime) {
  const std::string missing = qel_test::uniqueName("NoChannel");
  const std::string line = "Error getting push consumer for " + missing + ". Aborting push.";
  GenericChannelPush pusher(true);
  CORBA::Any any = event("T", "v");
  EXPECT_FALSE(pusher.push(missing, any));
  EXPECT_FALSE(pusher.push(missing, any));
  size_t errors = 0;
  for (const auto& l : log_.lines()) errors += l.first == Severity::kError && l.second == line;
  EXPECT_EQ(errors, 2u);
}

TEST_F(GenericChannelPushTest, AFailedPushMakesTheNextOneFetchAgain) {
  GenericChannelPush pusher(true);
  CORBA::Any any = event("T", "v");
  ASSERT_TRUE(pusher.push(channel_, any));
  // The kept consumer dies with its channel: a system exception, no line.
  // The channel service tears a channel down in the background: push until
  // a push fails.
  ASSERT_TRUE(qel_test::destroyChannel(channel_));
  log_.clear();
  ASSERT_TRUE(qel_test::waitFor([&] { return !pusher.push(channel_, any); }, qel_test::kPatientMs, 25));
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.text());
  // A new channel under the name: the next push fetches its consumer.
  ASSERT_TRUE(qel_test::createChannel(channel_));
  qel_test::TestEventConsumer consumer(channel_);
  EXPECT_TRUE(pusher.push(channel_, any));
  EXPECT_EQ(notInMapLines(), 1u);
  EXPECT_EQ(received(consumer), "T=v");
}

// A channel whose consumers refuse every push with Disconnected: a fault
// that the channel service can't be made to show on demand.
class RefusingConsumer : public POA_CosEventChannelAdmin::ProxyPushConsumer {
 public:
  void connect_push_supplier(CosEventComm::PushSupplier_ptr) override {}
  void push(const CORBA::Any&) override { throw CosEventComm::Disconnected(); }
  void disconnect_push_consumer() override {}
};

class RefusingAdmin : public POA_CosEventChannelAdmin::SupplierAdmin {
 public:
  CosEventChannelAdmin::ProxyPushConsumer_ptr obtain_push_consumer() override {
    ++fetches;
    RefusingConsumer* servant = new RefusingConsumer;
    CosEventChannelAdmin::ProxyPushConsumer_ptr ref = servant->_this();
    servant->_remove_ref();
    return ref;
  }
  CosEventChannelAdmin::ProxyPullConsumer_ptr obtain_pull_consumer() override {
    throw CORBA::NO_IMPLEMENT();
  }
  std::atomic<int> fetches{0};
};

class RefusingChannel : public POA_CosEventChannelAdmin::EventChannel {
 public:
  explicit RefusingChannel(RefusingAdmin* admin) : admin_(admin) {}
  CosEventChannelAdmin::ConsumerAdmin_ptr for_consumers() override {
    throw CORBA::NO_IMPLEMENT();
  }
  CosEventChannelAdmin::SupplierAdmin_ptr for_suppliers() override { return admin_->_this(); }
  void destroy() override {}

 private:
  RefusingAdmin* admin_;
};

TEST_F(GenericChannelPushTest, AConsumerThatRefusesIsFetchedAgainNextTime) {
  PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  RefusingAdmin admin;
  RefusingChannel channel(&admin);
  CosEventChannelAdmin::EventChannel_var ref = channel._this();
  const std::string name = qel_test::uniqueName("RefusingChannel");
  ASSERT_TRUE(register_object(name, ref));

  GenericChannelPush pusher(true);
  CORBA::Any any = event("T", "v");
  EXPECT_THROW(pusher.push(name, any), CosEventComm::Disconnected);
  EXPECT_THROW(pusher.push(name, any), CosEventComm::Disconnected);
  EXPECT_EQ(admin.fetches, 2);

  PortableServer::ObjectId_var id = poa->servant_to_id(&channel);
  poa->deactivate_object(id);
  id = poa->servant_to_id(&admin);
  poa->deactivate_object(id);
}

}  // namespace
}  // namespace QEL_Client
