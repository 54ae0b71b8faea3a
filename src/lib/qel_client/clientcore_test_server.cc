// Serves small test servants of every ClientCore interface for
// clientcore_test, which runs it as a second process:
//   clientcore_test_server [ORB options]
// The objects are bound in the naming service as "test.DataStore",
// "test.Corbeld", "test.GpiInterface" and "test.Plinthd". Runs until killed.
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ClientCore/Corbeld.hh"
#include "ClientCore/DataStore.hh"
#include "ClientCore/GpiInterface.hh"
#include "ClientCore/Plinthd.hh"
#include "qel_util/corba_helper.h"

namespace {

// Raises what a test asks for by the text it passes.
void raiseFor(const std::string& what) {
  if (what == "throw-std") throw std::runtime_error("not a CORBA exception");
  if (what == "throw-int") throw 42;
  if (what == "throw-user") throw ClientCore::GpiInterface::InvalidPin(1, 2);
  if (what == "throw-system") throw CORBA::NO_RESOURCES(42, CORBA::COMPLETED_YES);
}

// get answers from what set stored: valid with the stored data, else invalid.
class TestSession : public POA_ClientCore::DataStoreSession {
 public:
  void get(const ClientCore::StringList& keys,
           ClientCore::DataStoreSession::ValueList_out values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ClientCore::DataStoreSession::ValueList_var result =
        new ClientCore::DataStoreSession::ValueList;
    result->length(keys.length());
    for (CORBA::ULong i = 0; i < keys.length(); ++i) {
      std::string key = keys[i].in();
      if (key == "throw-tse") throw ClientCore::DataStoreSession::TransactionSizeExceeded();
      raiseFor(key);
      auto it = stored_.find(key);
      result[i].valid = it != stored_.end();
      result[i].data = CORBA::string_dup(it != stored_.end() ? it->second.c_str() : "");
    }
    values = result._retn();
  }
  void set(const ClientCore::DataStoreSession::EntryList& entries) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CORBA::ULong i = 0; i < entries.length(); ++i) {
      if (std::string(entries[i].key.in()) == "too-many") {
        throw ClientCore::DataStoreSession::TransactionSizeExceeded();
      }
    }
    for (CORBA::ULong i = 0; i < entries.length(); ++i) {
      stored_[entries[i].key.in()] =
          std::string(entries[i].data.in()) + "@" + std::to_string(entries[i].expir);
    }
  }
  void remove(const ClientCore::StringList& keys) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CORBA::ULong i = 0; i < keys.length(); ++i) {
      if (std::string(keys[i].in()) == "too-many") {
        throw ClientCore::DataStoreSession::TransactionSizeExceeded();
      }
      stored_.erase(keys[i].in());
    }
  }
  void commit() override {}
  void abort() override { throw CORBA::TRANSIENT(3, CORBA::COMPLETED_NO); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> stored_;
};

class TestDataStore : public POA_ClientCore::DataStore {
 public:
  void checkDataFile() override { throw std::logic_error("undeclared"); }
  ClientCore::DataStoreSession_ptr startSession() override {
    PortableServer::Servant_var<TestSession> session = new TestSession;
    return session->_this();
  }
  void endSession(ClientCore::DataStoreSession_ptr session) override {
    PortableServer::POA_var poa = _default_POA();
    PortableServer::ObjectId_var id = poa->reference_to_id(session);
    poa->deactivate_object(id);
  }
};

class TestCorbeld : public POA_ClientCore::Corbeld {
 public:
  void addFile(const char* path) override { raiseFor(path); }
  void setLooping(CORBA::Long flag) override {
    // Echoes the flag back as the minor code of a system exception.
    throw CORBA::NO_IMPLEMENT(static_cast<CORBA::ULong>(flag), CORBA::COMPLETED_YES);
  }
  void flush() override { throw CORBA::NO_RESOURCES(42, CORBA::COMPLETED_YES); }
};

class TestGpi : public POA_ClientCore::GpiInterface {
 public:
  static const CORBA::UShort kPins = 8;
  CORBA::UShort numPins() override { return kPins; }
  void activate(CORBA::UShort pin) override { set_(pin, true); }
  void deactivate(CORBA::UShort pin) override { set_(pin, false); }
  CORBA::Boolean isActive(CORBA::UShort pin) override {
    check_(pin);
    std::lock_guard<std::mutex> lock(mutex_);
    return (active_ >> pin) & 1;
  }

 private:
  void check_(CORBA::UShort pin) {
    if (pin >= kPins) throw ClientCore::GpiInterface::InvalidPin(pin, kPins);
  }
  void set_(CORBA::UShort pin, bool on) {
    check_(pin);
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) {
      active_ |= 1u << pin;
    } else {
      active_ &= ~(1u << pin);
    }
  }
  std::mutex mutex_;
  unsigned active_ = 0;
};

// Each operation answers the argument "which" with NO_IMPLEMENT whose minor
// code is the operation's position, so a test sees which one was reached.
class TestPlinthd : public POA_ClientCore::Plinthd {
 public:
  void activateLayer(const char* s) override { answer_(s, 1); }
  void deactivateLayer(const char* s) override { answer_(s, 2); }
  void removeLayer(const char* s) override { answer_(s, 3); }
  void execPresentationScript(const char* s) override { answer_(s, 4); }
  void execPythonCommand(const char* s) override { answer_(s, 5); }

 private:
  static void answer_(const char* s, CORBA::ULong slot) {
    if (std::string(s) == "which") throw CORBA::NO_IMPLEMENT(slot, CORBA::COMPLETED_YES);
    raiseFor(s);
  }
};

template <class Servant>
bool serve(const char* name) {
  PortableServer::Servant_var<Servant> servant = new Servant;
  CORBA::Object_var ref = servant->_this();
  return register_object(name, ref);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, kOrbId, orbOptions());
    corba_helper_init(orb);
    PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    // test.Plinthd last: once it is bound, every object is.
    if (!serve<TestDataStore>("test.DataStore") || !serve<TestCorbeld>("test.Corbeld") ||
        !serve<TestGpi>("test.GpiInterface") || !serve<TestPlinthd>("test.Plinthd")) {
      std::fprintf(stderr, "clientcore_test_server: registration failed\n");
      return 1;
    }
    orb->run();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "clientcore_test_server: CORBA %s\n", e._name());
    return 1;
  }
  return 0;
}
