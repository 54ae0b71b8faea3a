#include "qel_client/client_test_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "qel_client/DataStoreIntrinsics.h"
#include "qel_client/MiscCorbaIntrinsics.h"
#include "qel_util/corba_helper.h"
#include "qel_util/python.h"
#include "test/support/corba_services.h"

namespace qel_test {

namespace {

class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    services_ = std::make_unique<CorbaServices>();
    ASSERT_TRUE(services_->start()) << services_->error();
    CORBA::ORB_var orb = initTestOrb(services_->orbArgs());
    qel_util::Python::init();
    QEL_Client::DataStoreIntrinsics::init();
    QEL_Client::MiscCorbaIntrinsics::init();
  }

  // The manager's session ends in the tests; the ORB goes before the
  // interpreter, as in the daemons.
  void TearDown() override {
    shutdownTestOrb();
    qel_util::Python::uninit();
    services_.reset();
  }

  static std::unique_ptr<CorbaServices> services_;
};

std::unique_ptr<CorbaServices> ClientEnvironment::services_;

const bool registered = (::testing::AddGlobalTestEnvironment(new ClientEnvironment), true);

}  // namespace

std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(++counter);
}

std::vector<std::string> namingOrbArgs() { return ClientEnvironment::services_->orbArgs(); }

void stopNaming() { ClientEnvironment::services_->stopNaming(); }

bool restartNaming() { return ClientEnvironment::services_->restartNaming(); }

bool createChannel(const std::string& name) {
  return ClientEnvironment::services_->createChannel(name);
}

bool destroyChannel(const std::string& name) {
  try {
    CosEventChannelAdmin::EventChannel_var channel =
        lookup_object<CosEventChannelAdmin::EventChannel>(name);
    if (CORBA::is_nil(channel)) return false;
    channel->destroy();
    return true;
  } catch (const CORBA::Exception&) {
    return false;
  }
}

std::string runPython(const std::string& code) {
  qel_util::PyRef globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  std::string error;
  if (qel_util::Python::runString(code, globals.get(), &error)) return "";
  return error.empty() ? "failed without an error text" : error;
}

}  // namespace qel_test
