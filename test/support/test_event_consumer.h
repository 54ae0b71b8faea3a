// A push consumer on an event channel, for tests of event pushing.
//
//   qel_test::TestEventConsumer consumer("SystemEventChannel");
//   ASSERT_TRUE(consumer.connected());
//   ... code that pushes ...
//   CORBA::Any any;
//   ASSERT_TRUE(consumer.next(&any));
//
// The constructor looks the channel up in the naming service (the process
// ORB must be set up, see corba_helper.h), activates a PushConsumer servant
// in the root POA and connects it through a proxy push supplier. The
// destructor disconnects and deactivates it.
//
// Thread-safety: next() may be called from any thread while the ORB
// delivers events on its own threads.
#ifndef QEL_TEST_SUPPORT_TEST_EVENT_CONSUMER_H_
#define QEL_TEST_SUPPORT_TEST_EVENT_CONSUMER_H_

#include <omniORB4/CORBA.h>
#include <COS/CosEventChannelAdmin.hh>

#include <memory>
#include <string>

#include "test/support/wait_for.h"

namespace qel_test {

class TestEventConsumer {
 public:
  explicit TestEventConsumer(const std::string& channel);
  ~TestEventConsumer();
  TestEventConsumer(const TestEventConsumer&) = delete;
  TestEventConsumer& operator=(const TestEventConsumer&) = delete;

  bool connected() const;
  // Takes the oldest event not yet taken, waiting at most `timeoutMs` for
  // one. False when none arrived in time.
  bool next(CORBA::Any* out, int timeoutMs = kPatientMs);
  // Events received and not yet taken.
  size_t pending() const;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
  PortableServer::POA_var poa_;
  PortableServer::ObjectId_var id_;
  bool active_ = false;
  CosEventChannelAdmin::ProxyPushSupplier_var supplier_;
};

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_TEST_EVENT_CONSUMER_H_
