// The generated ClientCore code at the CORBA level: repository ids, type
// codes, Any operators, narrowing, dispatch of every operation and which
// exception a caller sees, against servants in a second process.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <COS/CosEventComm.hh>
#include <gtest/gtest.h>

#include "ClientCore/Corbeld.hh"
#include "ClientCore/DataStore.hh"
#include "ClientCore/Event.hh"
#include "ClientCore/GpiInterface.hh"
#include "ClientCore/Plinthd.hh"
#include "ClientCore/StringList.hh"
#include "qel_util/corba_helper.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/test_event_consumer.h"

namespace {

using ClientCore::DataStoreSession;

TEST(ClientCoreTypes, RepositoryIdsAndTypeCodes) {
  struct Case {
    CORBA::TypeCode_ptr tc;
    CORBA::TCKind kind;
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {ClientCore::_tc_DataStore, CORBA::tk_objref, "IDL:ClientCore/DataStore:1.0", "DataStore"},
      {ClientCore::_tc_DataStoreSession, CORBA::tk_objref, "IDL:ClientCore/DataStoreSession:1.0",
       "DataStoreSession"},
      {ClientCore::_tc_Corbeld, CORBA::tk_objref, "IDL:ClientCore/Corbeld:1.0", "Corbeld"},
      {ClientCore::_tc_GpiInterface, CORBA::tk_objref, "IDL:ClientCore/GpiInterface:1.0",
       "GpiInterface"},
      {ClientCore::_tc_Plinthd, CORBA::tk_objref, "IDL:ClientCore/Plinthd:1.0", "Plinthd"},
      {ClientCore::_tc_Event, CORBA::tk_struct, "IDL:ClientCore/Event:1.0", "Event"},
      {ClientCore::_tc_StringList, CORBA::tk_alias, "IDL:ClientCore/StringList:1.0",
       "StringList"},
      {DataStoreSession::_tc_TransactionSizeExceeded, CORBA::tk_except,
       "IDL:ClientCore/DataStoreSession/TransactionSizeExceeded:1.0", "TransactionSizeExceeded"},
      {DataStoreSession::_tc_Entry, CORBA::tk_struct, "IDL:ClientCore/DataStoreSession/Entry:1.0",
       "Entry"},
      {DataStoreSession::_tc_EntryList, CORBA::tk_alias,
       "IDL:ClientCore/DataStoreSession/EntryList:1.0", "EntryList"},
      {DataStoreSession::_tc_Value, CORBA::tk_struct, "IDL:ClientCore/DataStoreSession/Value:1.0",
       "Value"},
      {DataStoreSession::_tc_ValueList, CORBA::tk_alias,
       "IDL:ClientCore/DataStoreSession/ValueList:1.0", "ValueList"},
      {ClientCore::GpiInterface::_tc_InvalidPin, CORBA::tk_except,
       "IDL:ClientCore/GpiInterface/InvalidPin:1.0", "InvalidPin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.kind, c.tc->kind());
    EXPECT_STREQ(c.id, c.tc->id());
    EXPECT_STREQ(c.name, c.tc->name());
  }

  // Members, in declaration order, with their kinds.
  struct Members {
    CORBA::TypeCode_ptr tc;
    std::vector<std::pair<std::string, CORBA::TCKind>> members;
  };
  const Members structs[] = {
      {ClientCore::_tc_Event, {{"type", CORBA::tk_string}, {"value", CORBA::tk_string}}},
      {DataStoreSession::_tc_Entry,
       {{"key", CORBA::tk_string}, {"data", CORBA::tk_string}, {"expir", CORBA::tk_long}}},
      {DataStoreSession::_tc_Value, {{"valid", CORBA::tk_boolean}, {"data", CORBA::tk_string}}},
      {ClientCore::GpiInterface::_tc_InvalidPin,
       {{"pin", CORBA::tk_ushort}, {"numPins", CORBA::tk_ushort}}},
      {DataStoreSession::_tc_TransactionSizeExceeded, {}},
  };
  for (const Members& s : structs) {
    SCOPED_TRACE(s.tc->id());
    ASSERT_EQ(s.members.size(), s.tc->member_count());
    for (CORBA::ULong i = 0; i < s.members.size(); ++i) {
      EXPECT_EQ(s.members[i].first, s.tc->member_name(i));
      CORBA::TypeCode_var member = s.tc->member_type(i);
      EXPECT_EQ(s.members[i].second, member->kind());
      if (member->kind() == CORBA::tk_string) {
        EXPECT_EQ(0u, member->length());  // unbounded
      }
    }
  }

  // The sequences: unbounded, of the right element type.
  CORBA::TypeCode_var strings = ClientCore::_tc_StringList->content_type();
  EXPECT_EQ(CORBA::tk_sequence, strings->kind());
  EXPECT_EQ(0u, strings->length());
  EXPECT_EQ(CORBA::tk_string, CORBA::TypeCode_var(strings->content_type())->kind());
  CORBA::TypeCode_var entries = DataStoreSession::_tc_EntryList->content_type();
  EXPECT_EQ(CORBA::tk_sequence, entries->kind());
  EXPECT_TRUE(CORBA::TypeCode_var(entries->content_type())->equal(DataStoreSession::_tc_Entry));
}

TEST(ClientCoreTypes, EventInAnAny) {
  ClientCore::Event event;
  EXPECT_STREQ("", event.type.in());  // default: both empty
  event.type = CORBA::string_dup("Set.Time");
  event.value = CORBA::string_dup("1700000000");
  CORBA::Any any;
  any <<= event;
  CORBA::TypeCode_var tc = any.type();
  EXPECT_STREQ("IDL:ClientCore/Event:1.0", tc->id());
  EXPECT_STREQ("type", tc->member_name(0));
  EXPECT_STREQ("value", tc->member_name(1));

  event.type = CORBA::string_dup("changed");  // the Any holds its own copy
  // A struct of strings comes out only as a pointer into the Any.
  const ClientCore::Event* inside = nullptr;
  ASSERT_TRUE(any >>= inside);
  EXPECT_STREQ("Set.Time", inside->type.in());
  EXPECT_STREQ("1700000000", inside->value.in());

  // The pointer form takes the event over.
  ClientCore::Event* owned = new ClientCore::Event(event);
  CORBA::Any other;
  other <<= owned;
  ASSERT_TRUE(other >>= inside);
  EXPECT_STREQ("changed", inside->type.in());

  CORBA::Any notAnEvent;
  notAnEvent <<= "a string";
  EXPECT_FALSE(notAnEvent >>= inside);
}

TEST(ClientCoreTypes, UserExceptionsCarryTheirMembers) {
  ClientCore::GpiInterface::InvalidPin pin(9, 8);
  EXPECT_STREQ("IDL:ClientCore/GpiInterface/InvalidPin:1.0", pin._rep_id());
  CORBA::Exception* copy = pin._NP_duplicate();
  ClientCore::GpiInterface::InvalidPin* down = ClientCore::GpiInterface::InvalidPin::_downcast(copy);
  ASSERT_NE(nullptr, down);
  EXPECT_EQ(9, down->pin);
  EXPECT_EQ(8, down->numPins);
  EXPECT_EQ(nullptr, DataStoreSession::TransactionSizeExceeded::_downcast(copy));
  delete copy;

  CORBA::Any any;
  any <<= pin;
  const ClientCore::GpiInterface::InvalidPin* fromAny = nullptr;
  ASSERT_TRUE(any >>= fromAny);
  EXPECT_EQ(9, fromAny->pin);
}

// Servants of every interface in a second process, found by name.
class ClientCoreRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.start()) << services_.error();
    orb_ = qel_test::initTestOrb(services_.orbArgs());
    std::vector<std::string> argv = {QEL_BUILD_DIR "/src/lib/qel_client/clientcore_test_server",
                                     "-ORBendPoint", "giop:tcp:127.0.0.1:"};
    for (const std::string& arg : services_.orbArgs()) argv.push_back(arg);
    ASSERT_TRUE(server_.start(argv, services_.dir() + "/server.out"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CORBA::is_nil(plinthd_) && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(server_.running()) << "test server ended; see " << services_.dir();
      plinthd_ = lookup_object<ClientCore::Plinthd>("test.Plinthd");
      if (CORBA::is_nil(plinthd_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(CORBA::is_nil(plinthd_));
    store_ = lookup_object<ClientCore::DataStore>("test.DataStore");
    corbeld_ = lookup_object<ClientCore::Corbeld>("test.Corbeld");
    gpi_ = lookup_object<ClientCore::GpiInterface>("test.GpiInterface");
    ASSERT_FALSE(CORBA::is_nil(store_));
    ASSERT_FALSE(CORBA::is_nil(corbeld_));
    ASSERT_FALSE(CORBA::is_nil(gpi_));
    session_ = store_->startSession();
    ASSERT_FALSE(CORBA::is_nil(session_));
  }
  void TearDown() override {
    server_.stop();
    qel_test::shutdownTestOrb();
  }

  // Sends operation `op` without arguments through the dynamic interface.
  // Returns the name of the reply's system exception ("" when none) and
  // sets *completed and *minor from it.
  static std::string invokeByName(CORBA::Object_ptr target, const char* op,
                                  CORBA::CompletionStatus* completed, CORBA::ULong* minor) {
    CORBA::Request_var request = target->_request(op);
    request->invoke();
    CORBA::Exception* e = request->env()->exception();
    CORBA::SystemException* sys = e ? CORBA::SystemException::_downcast(e) : nullptr;
    if (sys == nullptr) return e ? "not a system exception" : "";
    *completed = sys->completed();
    *minor = sys->minor();
    return sys->_name();
  }

  qel_test::CorbaServices services_;
  qel_test::ChildProcess server_;
  CORBA::ORB_var orb_;
  ClientCore::DataStore_var store_;
  ClientCore::DataStoreSession_var session_;
  ClientCore::Corbeld_var corbeld_;
  ClientCore::GpiInterface_var gpi_;
  ClientCore::Plinthd_var plinthd_;
};

TEST_F(ClientCoreRemoteTest, Narrowing) {
  EXPECT_TRUE(CORBA::is_nil(ClientCore::DataStore_var(ClientCore::DataStore::_narrow(
      CORBA::Object::_nil()))));

  // The right type narrows; any other gives nil (asked remotely).
  const char* names[] = {"test.DataStore", "test.Corbeld", "test.GpiInterface", "test.Plinthd"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    CORBA::Object_var obj = raw_lookup(name);
    ASSERT_FALSE(CORBA::is_nil(obj));
    std::string n = name;
    EXPECT_EQ(n == "test.DataStore",
              !CORBA::is_nil(ClientCore::DataStore_var(ClientCore::DataStore::_narrow(obj))));
    EXPECT_EQ(n == "test.Corbeld",
              !CORBA::is_nil(ClientCore::Corbeld_var(ClientCore::Corbeld::_narrow(obj))));
    EXPECT_EQ(n == "test.GpiInterface", !CORBA::is_nil(ClientCore::GpiInterface_var(
                                            ClientCore::GpiInterface::_narrow(obj))));
    EXPECT_EQ(n == "test.Plinthd",
              !CORBA::is_nil(ClientCore::Plinthd_var(ClientCore::Plinthd::_narrow(obj))));
    EXPECT_TRUE(CORBA::is_nil(
        ClientCore::DataStoreSession_var(ClientCore::DataStoreSession::_narrow(obj))));
  }
  // A session reference travels as a result and narrows as itself.
  CORBA::Object_var plain = CORBA::Object::_duplicate(session_);
  EXPECT_TRUE(plain->_is_a("IDL:ClientCore/DataStoreSession:1.0"));
  EXPECT_FALSE(CORBA::is_nil(ClientCore::DataStoreSession_var(
      ClientCore::DataStoreSession::_narrow(plain))));
  EXPECT_TRUE(CORBA::is_nil(ClientCore::DataStore_var(ClientCore::DataStore::_narrow(plain))));
}

TEST_F(ClientCoreRemoteTest, ExceptionsSeenByTheCaller) {
  // Anything but a CORBA system exception or a declared user exception
  // arrives as UNKNOWN with the standard minor 1 (OMG vendor id) and
  // completion maybe.
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  ClientCore::StringList tseKey;
  tseKey.length(1);
  tseKey[0] = CORBA::string_dup("throw-tse");
  ClientCore::StringList stdKey;
  stdKey.length(1);
  stdKey[0] = CORBA::string_dup("throw-std");
  const Case unknowns[] = {
      {"std exception", [&] { corbeld_->addFile("throw-std"); }},
      {"int", [&] { corbeld_->addFile("throw-int"); }},
      {"undeclared user exception", [&] { corbeld_->addFile("throw-user"); }},
      {"undeclared user exception in a plinthd op", [&] { plinthd_->removeLayer("throw-user"); }},
      {"std exception in get", [&] {
         DataStoreSession::ValueList_var v;
         session_->get(stdKey, v.out());
       }},
      {"TransactionSizeExceeded from get", [&] {
         DataStoreSession::ValueList_var v;
         session_->get(tseKey, v.out());
       }},
      {"std exception in checkDataFile", [&] { store_->checkDataFile(); }},
  };
  for (const Case& c : unknowns) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::UNKNOWN& e) {
      EXPECT_EQ(omni::UNKNOWN_UserException, e.minor());
      EXPECT_EQ(1u, e.minor() & 0xfffu);
      EXPECT_EQ(CORBA::COMPLETED_MAYBE, e.completed());
    }
  }

  // A system exception raised by a servant arrives unchanged.
  try {
    corbeld_->flush();
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::NO_RESOURCES& e) {
    EXPECT_EQ(42u, e.minor());
    EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
  }
  try {
    corbeld_->setLooping(7);
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::NO_IMPLEMENT& e) {
    EXPECT_EQ(7u, e.minor());
  }
  EXPECT_THROW(session_->abort(), CORBA::TRANSIENT);
}

TEST_F(ClientCoreRemoteTest, UnknownOperationIsBadOperation) {
  struct Case {
    CORBA::Object_ptr target;
    const char* op;
  };
  const Case cases[] = {
      {session_, "Get"},      {session_, "commitx"}, {session_, "checkDataFile"},
      {store_, "nosuch"},     {corbeld_, "activate"}, {gpi_, "isactive"},
      {plinthd_, "addFile"},  {plinthd_, "activateLayes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    CORBA::CompletionStatus completed = CORBA::COMPLETED_MAYBE;
    CORBA::ULong minor = 0;
    EXPECT_EQ("BAD_OPERATION", invokeByName(c.target, c.op, &completed, &minor));
    EXPECT_EQ(CORBA::COMPLETED_NO, completed);
    EXPECT_EQ(omni::BAD_OPERATION_UnRecognisedOperationName, minor);
  }
  // The known names of operations without arguments still work this way.
  CORBA::CompletionStatus completed;
  CORBA::ULong minor;
  EXPECT_EQ("", invokeByName(session_, "commit", &completed, &minor));
}

TEST_F(ClientCoreRemoteTest, GpiPinsAndInvalidPinAcrossProcesses) {
  EXPECT_EQ(8, gpi_->numPins());
  gpi_->activate(3);
  EXPECT_TRUE(gpi_->isActive(3));
  EXPECT_FALSE(gpi_->isActive(4));
  gpi_->deactivate(3);
  EXPECT_FALSE(gpi_->isActive(3));
  struct Case {
    const char* what;
    CORBA::UShort pin;
    std::function<void(CORBA::UShort)> call;
  };
  const Case cases[] = {
      {"activate", 9, [&](CORBA::UShort p) { gpi_->activate(p); }},
      {"deactivate", 8, [&](CORBA::UShort p) { gpi_->deactivate(p); }},
      {"isActive", 65535, [&](CORBA::UShort p) { gpi_->isActive(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call(c.pin);
      ADD_FAILURE() << "no exception";
    } catch (const ClientCore::GpiInterface::InvalidPin& e) {
      EXPECT_EQ(c.pin, e.pin);
      EXPECT_EQ(8, e.numPins);
    }
  }
}

TEST_F(ClientCoreRemoteTest, EveryPlinthdOperationReachesItsOwnSlot) {
  const std::vector<std::function<void()>> calls = {
      [&] { plinthd_->activateLayer("which"); },
      [&] { plinthd_->deactivateLayer("which"); },
      [&] { plinthd_->removeLayer("which"); },
      [&] { plinthd_->execPresentationScript("which"); },
      [&] { plinthd_->execPythonCommand("which"); },
  };
  for (CORBA::ULong slot = 1; slot <= calls.size(); ++slot) {
    try {
      calls[slot - 1]();
      ADD_FAILURE() << "slot " << slot << ": no exception";
    } catch (const CORBA::NO_IMPLEMENT& e) {
      EXPECT_EQ(slot, e.minor());
    }
  }
  plinthd_->execPythonCommand("print('fine')");
  corbeld_->addFile("/media/clip.mpg");
}

TEST_F(ClientCoreRemoteTest, SequencesRoundTrip) {
  // Empty sequences both ways.
  ClientCore::StringList none;
  DataStoreSession::ValueList_var values;
  session_->get(none, values.out());
  EXPECT_EQ(0u, values->length());
  session_->set(DataStoreSession::EntryList());
  session_->remove(none);

  // A long list, with empty and non-ASCII strings and extreme expiry times.
  const CORBA::ULong n = 2000;
  DataStoreSession::EntryList entries;
  entries.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    entries[i].key = CORBA::string_dup(("k" + std::to_string(i)).c_str());
    std::string data = i % 3 == 0 ? "" : std::string(200, 'a' + i % 26) + "\xc3\xa9";
    entries[i].data = CORBA::string_dup(data.c_str());
    entries[i].expir = i % 2 ? -2147483647 - 1 : 2147483647;
  }
  session_->set(entries);
  ClientCore::StringList keys;
  keys.length(n + 2);
  for (CORBA::ULong i = 0; i < n; ++i) keys[i] = CORBA::string_dup(entries[i].key);
  keys[n] = CORBA::string_dup("");
  keys[n + 1] = CORBA::string_dup("k0");  // duplicates answered in place
  session_->get(keys, values.out());
  ASSERT_EQ(n + 2, values->length());
  for (CORBA::ULong i = 0; i < n; ++i) {
    ASSERT_TRUE(values[i].valid) << i;
    std::string expected =
        std::string(entries[i].data.in()) + "@" + std::to_string(entries[i].expir);
    ASSERT_EQ(expected, values[i].data.in()) << i;
  }
  EXPECT_FALSE(values[n].valid);
  EXPECT_TRUE(values[n + 1].valid);

  // The declared exception arrives as itself; the servant refused the call.
  ClientCore::StringList tooMany;
  tooMany.length(2);
  tooMany[0] = CORBA::string_dup("k1");
  tooMany[1] = CORBA::string_dup("too-many");
  EXPECT_THROW(session_->remove(tooMany), DataStoreSession::TransactionSizeExceeded);
  DataStoreSession::EntryList refused;
  refused.length(1);
  refused[0].key = CORBA::string_dup("too-many");
  refused[0].data = CORBA::string_dup("");
  refused[0].expir = 0;
  EXPECT_THROW(session_->set(refused), DataStoreSession::TransactionSizeExceeded);
}

TEST_F(ClientCoreRemoteTest, SessionsAreSeparateObjectsAndEndSessionEndsOne) {
  ClientCore::DataStoreSession_var other = store_->startSession();
  EXPECT_FALSE(other->_is_equivalent(session_));
  store_->endSession(other);
  EXPECT_THROW(other->commit(), CORBA::OBJECT_NOT_EXIST);
  session_->commit();
}

TEST(ClientCoreEvents, EventPushedOnTheChannelReachesAConsumer) {
  qel_test::CorbaServices services;
  ASSERT_TRUE(services.start()) << services.error();
  CORBA::ORB_var orb = qel_test::initTestOrb(services.orbArgs());
  // Disconnected and deactivated before the ORB goes.
  std::unique_ptr<qel_test::TestEventConsumer> consumer(
      new qel_test::TestEventConsumer(qel_test::CorbaServices::kChannel));
  ASSERT_TRUE(consumer->connected());

  CosEventChannelAdmin::ProxyPushConsumer_var pusher =
      get_push_consumer(qel_test::CorbaServices::kChannel);
  ASSERT_FALSE(CORBA::is_nil(pusher));
  ClientCore::Event event;
  event.type = CORBA::string_dup("Set.Time");
  event.value = CORBA::string_dup("1700000000");
  CORBA::Any any;
  any <<= event;
  pusher->push(any);

  CORBA::Any received;
  ASSERT_TRUE(consumer->next(&received, 20000));
  CORBA::TypeCode_var tc = received.type();
  EXPECT_STREQ("IDL:ClientCore/Event:1.0", tc->id());
  EXPECT_STREQ("type", tc->member_name(0));
  EXPECT_STREQ("value", tc->member_name(1));
  const ClientCore::Event* got = nullptr;
  ASSERT_TRUE(received >>= got);
  EXPECT_STREQ("Set.Time", got->type.in());
  EXPECT_STREQ("1700000000", got->value.in());

  pusher->disconnect_push_consumer();
  consumer.reset();
  qel_test::shutdownTestOrb();
}

}  // namespace
