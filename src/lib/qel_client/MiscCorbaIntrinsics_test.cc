#include "qel_client/MiscCorbaIntrinsics.h"

#include <gtest/gtest.h>

#include <string>

#include "ClientCore/Event.hh"
#include "qel_client/client_test_environment.h"
#include "test/support/log_capture.h"
#include "test/support/test_event_consumer.h"

namespace QEL_Client {
namespace {

using qel_util::Severity;

TEST(MiscCorbaIntrinsicsTest, SignalEventDeliversAnEventInAnAny) {
  qel_test::TestEventConsumer consumer("SystemEventChannel");
  ASSERT_TRUE(consumer.connected());
  EXPECT_EQ(qel_test::runPython(R"(
import _MiscCorba
import qel.MiscCorbaInterface
assert _MiscCorba.signalEvent('SystemEventChannel', 'Set.Time', '1700000000') is None
assert qel.MiscCorbaInterface.signalEvent('SystemEventChannel', 'T\udcff', 'caf\xe9') is None
)"), "");
  CORBA::Any any;
  ASSERT_TRUE(consumer.next(&any));
  CORBA::TypeCode_var type = any.type();
  EXPECT_STREQ(type->id(), "IDL:ClientCore/Event:1.0");
  const ClientCore::Event* event = nullptr;
  ASSERT_TRUE(any >>= event);
  EXPECT_STREQ(event->type.in(), "Set.Time");
  EXPECT_STREQ(event->value.in(), "1700000000");
  // Strings travel as the UTF-8 bytes (surrogate escapes as the raw byte).
  ASSERT_TRUE(consumer.next(&any));
  ASSERT_TRUE(any >>= event);
  EXPECT_STREQ(event->type.in(), "T\xff");
  EXPECT_STREQ(event->value.in(), "caf\xc3\xa9");
}

TEST(MiscCorbaIntrinsicsTest, BadArgumentsRaiseAndPushNothing) {
  qel_test::TestEventConsumer consumer("SystemEventChannel");
  ASSERT_TRUE(consumer.connected());
  for (const char* call : {"signalEvent('SystemEventChannel', 'T')",
                           "signalEvent('SystemEventChannel', 'T', 1)",
                           "signalEvent('SystemEventChannel', 'T', 'v', 'w')",
                           "signalEvent('SystemEventChannel', 'T\\0', 'v')"}) {
    SCOPED_TRACE(call);
    std::string error = qel_test::runPython(std::string("import _MiscCorba\n_MiscCorba.") + call);
    EXPECT_TRUE(error.find("TypeError") != std::string::npos ||
                error.find("ValueError: embedded null character") != std::string::npos)
        << error;
  }
  // The first event the consumer sees is the one pushed after them.
  EXPECT_EQ(qel_test::runPython(
                "import _MiscCorba\n_MiscCorba.signalEvent('SystemEventChannel', 'after', '')"),
            "");
  CORBA::Any any;
  ASSERT_TRUE(consumer.next(&any));
  const ClientCore::Event* event = nullptr;
  ASSERT_TRUE(any >>= event);
  EXPECT_STREQ(event->type.in(), "after");
}

TEST(MiscCorbaIntrinsicsTest, AnUnreachableChannelGivesNone) {
  qel_test::LogCapture log;
  const std::string channel = qel_test::uniqueName("NoChannel");
  EXPECT_EQ(qel_test::runPython("import _MiscCorba\nassert _MiscCorba.signalEvent('" + channel +
                                "', 'T', 'v') is None"),
            "");
  EXPECT_TRUE(log.contains(Severity::kError,
                           "Error getting push consumer for " + channel + ". Aborting push."));
}

}  // namespace
}  // namespace QEL_Client
