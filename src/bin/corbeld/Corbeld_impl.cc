#include "Corbeld_impl.h"

#include <atomic>
#include <string>

#include "SpoolerThread.h"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"

namespace {

// The source name our exceptions carry.
constexpr char kSourceFile[] = "Corbeld_impl";

std::atomic<Corbeld_impl*> theServant{nullptr};

const char* const kServiceName = "Corbeld";

}  // namespace

void Corbeld_impl::init() {
  if (theServant.load() != nullptr) {
    throw qel_util::Bug(kSourceFile, __LINE__, "Already initialized");
  }
  Corbeld_impl* servant = new Corbeld_impl;
  theServant.store(servant);
  try {
    PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
    if (CORBA::is_nil(poa)) {
      uninit();
      throw qel_util::InitException(kSourceFile, __LINE__, "Failed to reach the root POA");
    }
    PortableServer::POAManager_var manager = poa->the_POAManager();
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    manager->activate();
    ClientCore::Corbeld_var reference = servant->_this();
    if (!register_object(kServiceName, reference)) {
      uninit();
      throw qel_util::InitException(kSourceFile, __LINE__, "Failed to register with nameservice");
    }
  } catch (const CORBA::Exception&) {
    uninit();
    throw;
  }
}

void Corbeld_impl::uninit() {
  Corbeld_impl* servant = theServant.exchange(nullptr);
  if (servant == nullptr) throw qel_util::Bug(kSourceFile, __LINE__, "uninit() w/no instance!");
  try {
    PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
    if (!CORBA::is_nil(poa)) {
      PortableServer::ObjectId_var id = poa->servant_to_id(servant);
      poa->deactivate_object(id);
    }
  } catch (const CORBA::Exception&) {
    // Never activated, or the ORB is already down: nothing left to deactivate.
  }
  servant->_remove_ref();
}

Corbeld_impl* Corbeld_impl::instance() {
  Corbeld_impl* servant = theServant.load();
  if (servant == nullptr) {
    throw qel_util::Bug(kSourceFile, __LINE__, "instance() called -- none exists");
  }
  return servant;
}

Corbeld_impl::~Corbeld_impl() {}

void Corbeld_impl::addFile(const char* path) {
  SpoolerThread* spooler = SpoolerThread::instance();
  if (spooler != nullptr) spooler->addFile(path != nullptr ? path : "");
}

void Corbeld_impl::setLooping(CORBA::Long flag) {
  SpoolerThread* spooler = SpoolerThread::instance();
  if (spooler != nullptr) spooler->setLooping(flag != 0);
}

void Corbeld_impl::flush() {
  SpoolerThread* spooler = SpoolerThread::instance();
  if (spooler != nullptr) spooler->flush();
}
