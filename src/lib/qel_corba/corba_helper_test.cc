// The CORBA helper layer against a real omniNames and omniEvents.
#include "qel_util/corba_helper.h"

#include <omniORB4/Naming.hh>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "QEL_Monitor/QelMonitor.hh"
#include "test/support/corba_services.h"
#include "test/support/log_capture.h"

namespace {

class StubTarget : public POA_QEL_Monitor::MonitorTarget {
 public:
  explicit StubTarget(const std::string& tag) : tag_(tag) {}
  CORBA::Boolean getValue(const char*, CORBA::String_out value) override {
    value = CORBA::string_dup(tag_.c_str());
    return true;
  }
  QEL_Monitor::NamedValueList* getAll() override { return new QEL_Monitor::NamedValueList; }

 private:
  std::string tag_;
};

class CorbaHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.start()) << services_.error();
    orb_ = qel_test::initTestOrb(services_.orbArgs());
    poa_ = resolve_initial<PortableServer::POA>("RootPOA");
    ASSERT_FALSE(CORBA::is_nil(poa_));
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    manager->activate();
  }
  void TearDown() override { qel_test::shutdownTestOrb(); }

  // A new object whose getValue answers `tag`.
  CORBA::Object_ptr makeTarget(const std::string& tag) {
    PortableServer::Servant_var<StubTarget> servant = new StubTarget(tag);
    PortableServer::ObjectId_var id = poa_->activate_object(servant);
    return poa_->id_to_reference(id);
  }

  static std::string tagOf(QEL_Monitor::MonitorTarget_ptr target) {
    CORBA::String_var value;
    target->getValue("x", value.out());
    return value.in();
  }

  qel_test::CorbaServices services_;
  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
};

TEST_F(CorbaHelperTest, OrbIsKeptAndHandedOut) {
  CORBA::ORB_var orb = get_orb();
  EXPECT_TRUE(orb->_is_equivalent(orb_));
  EXPECT_STREQ("omniORB4", kOrbId);
}

TEST_F(CorbaHelperTest, RegisterThenLookUp) {
  CORBA::Object_var obj = makeTarget("first");
  ASSERT_TRUE(register_object("Target", obj));

  QEL_Monitor::MonitorTarget_var found = lookup_object<QEL_Monitor::MonitorTarget>("Target");
  ASSERT_FALSE(CORBA::is_nil(found));
  EXPECT_EQ("first", tagOf(found));

  CORBA::Object_var raw = raw_lookup("Target");
  EXPECT_TRUE(raw->_is_equivalent(obj));

  // Registering again replaces the binding.
  CORBA::Object_var second = makeTarget("second");
  ASSERT_TRUE(register_object("Target", second));
  found = lookup_object<QEL_Monitor::MonitorTarget>("Target");
  EXPECT_EQ("second", tagOf(found));
}

TEST_F(CorbaHelperTest, UnboundNameAndWrongTypeGiveNil) {
  EXPECT_TRUE(CORBA::is_nil(CORBA::Object_var(raw_lookup("NoSuchName"))));
  EXPECT_TRUE(CORBA::is_nil(
      QEL_Monitor::MonitorTarget_var(lookup_object<QEL_Monitor::MonitorTarget>("NoSuchName"))));
  // The event channel is bound, but is no monitor target.
  EXPECT_TRUE(CORBA::is_nil(QEL_Monitor::MonitorTarget_var(
      lookup_object<QEL_Monitor::MonitorTarget>(qel_test::CorbaServices::kChannel))));
  // Names are taken whole: no path parsing.
  CORBA::Object_var obj = makeTarget("dotted");
  ASSERT_TRUE(register_object("./some/app.name", obj));
  EXPECT_FALSE(CORBA::is_nil(CORBA::Object_var(raw_lookup("./some/app.name"))));
  EXPECT_TRUE(CORBA::is_nil(CORBA::Object_var(raw_lookup("some"))));
}

TEST_F(CorbaHelperTest, RegistrationSurvivesNamingRestartAndRebinds) {
  CORBA::Object_var obj = makeTarget("before");
  ASSERT_TRUE(register_object("Target", obj));
  ASSERT_TRUE(services_.restartNaming());

  // The old binding came back from disk; binding again must still work.
  CORBA::Object_var after = makeTarget("after");
  qel_test::LogCapture log;
  ASSERT_TRUE(register_object("Target", after)) << ::testing::PrintToString(log.text());
  QEL_Monitor::MonitorTarget_var found = lookup_object<QEL_Monitor::MonitorTarget>("Target");
  ASSERT_FALSE(CORBA::is_nil(found));
  EXPECT_EQ("after", tagOf(found));
}

TEST_F(CorbaHelperTest, RegisterFailsQuicklyWithoutNamingService) {
  services_.stopNaming();
  qel_test::LogCapture log;
  CORBA::Object_var obj = makeTarget("x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(register_object("Target", obj));
  // Far below the ORB's own 30 s call time-out: the helper does not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(log.mentions("Target"));
  // A lookup reports the failure as a system exception.
  EXPECT_THROW(CORBA::Object_var(raw_lookup("Target")), CORBA::SystemException);
}

TEST_F(CorbaHelperTest, PushConsumerOfChannel) {
  CosEventChannelAdmin::ProxyPushConsumer_var consumer =
      get_push_consumer(qel_test::CorbaServices::kChannel);
  ASSERT_FALSE(CORBA::is_nil(consumer));
  CORBA::Any any;
  any <<= "hello";
  EXPECT_NO_THROW(consumer->push(any));
  consumer->disconnect_push_consumer();

  ASSERT_TRUE(services_.createChannel("OtherChannel"));
  consumer = get_push_consumer("OtherChannel");
  ASSERT_FALSE(CORBA::is_nil(consumer));
  consumer->disconnect_push_consumer();

  qel_test::LogCapture log;
  EXPECT_TRUE(CORBA::is_nil(CosEventChannelAdmin::ProxyPushConsumer_var(
      get_push_consumer("NoSuchChannel"))));
  EXPECT_TRUE(log.mentions("NoSuchChannel"));
}

// A call that failed on its connection is made once more; one that timed
// out, or failed otherwise, is not: its exception reaches the caller.
TEST(CorbaHelperNoOrb, OnlyACallThatLostItsConnectionIsRetried) {
  const struct {
    const char* what;
    std::function<void()> raise;
    int calls;
  } cases[] = {
      {"COMM_FAILURE", [] { throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO); }, 2},
      {"TRANSIENT", [] { throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO); }, 2},
      {"TRANSIENT, timed out",
       [] { throw CORBA::TRANSIENT(omni::TRANSIENT_CallTimedout, CORBA::COMPLETED_MAYBE); }, 1},
      {"TIMEOUT", [] { throw CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE); }, 1},
      {"BAD_PARAM", [] { throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    EXPECT_THROW(call_with_one_retry([&] {
                   ++calls;
                   c.raise();
                 }),
                 CORBA::SystemException);
    EXPECT_EQ(c.calls, calls);
  }
}

TEST(CorbaHelperNoOrb, FunctionsAreSafeBeforeInit) {
  EXPECT_TRUE(CORBA::is_nil(CORBA::ORB_var(get_orb())));
  CORBA::Object_var nil;
  EXPECT_FALSE(register_object("x", nil));
  EXPECT_TRUE(CORBA::is_nil(CORBA::Object_var(raw_lookup("x"))));
  orb_shutdown(true);
  orb_shutdown(false);
}

}  // namespace
