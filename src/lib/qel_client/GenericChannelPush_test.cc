#include "qel_client/GenericChannelPush.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ClientCore/Event.hh"
#include "qel_client/client_test_environment.h"
#include "test/support/log_capture.h"
#include "test/support/test_event_consumer.h"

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
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !pusher.push(channel_, any);
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.text());
  // A new channel under the name: the next push fetches its consumer.
  ASSERT_TRUE(qel_test::createChannel(channel_));
  qel_test::TestEventConsumer consumer(channel_);
  EXPECT_TRUE(pusher.push(channel_, any));
  EXPECT_EQ(notInMapLines(), 1u);
  EXPECT_EQ(received(consumer), "T=v");
}

}  // namespace
}  // namespace QEL_Client
