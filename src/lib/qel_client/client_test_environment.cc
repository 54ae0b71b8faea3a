#include "qel_client/client_test_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "qel_client/DataStoreIntrinsics.h"
#include "qel_client/MiscCorbaIntrinsics.h"
#include "qel_util/corba_helper.h"
#include "qel_util/python.h"
#include "test/support/services.h"

namespace qel_test {

namespace {

class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    services_ = std::make_unique<Services>();
    std::vector<std::string> args = services_->orbArgs();
    args.insert(args.begin(), "client_test");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    int argc = static_cast<int>(argv.size());
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv.data(), kOrbId);
    corba_helper_init(orb);
    qel_util::Python::init();
    QEL_Client::DataStoreIntrinsics::init();
    QEL_Client::MiscCorbaIntrinsics::init();
  }

  void TearDown() override {
    orb_shutdown(true);
    qel_util::Python::uninit();
    services_.reset();
  }

  static std::unique_ptr<Services> services_;
};

std::unique_ptr<Services> ClientEnvironment::services_;

const bool registered = (::testing::AddGlobalTestEnvironment(new ClientEnvironment), true);

}  // namespace

std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(++counter);
}

bool bindUnreachable(const std::string& name) {
  CORBA::ORB_var orb = get_orb();
  // Nothing listens on port 1, and a corbaloc reference carries no type:
  // narrowing it asks the object, which fails at once.
  CORBA::Object_var obj = orb->string_to_object("corbaloc::127.0.0.1:1/Unreachable");
  return register_object(name, obj);
}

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
