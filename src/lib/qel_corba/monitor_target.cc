#include "qel_util/monitor_target.h"

#include <mutex>

#include "QEL_Monitor/QelMonitor.hh"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/value_table.h"

namespace QEL_Corba {
namespace {

class MonitorServant : public POA_QEL_Monitor::MonitorTarget {
 public:
  CORBA::Boolean getValue(const char* name, CORBA::String_out value) override {
    std::string text;
    bool found = ValueTable::instance()->getValue(name, text);
    value = CORBA::string_dup(found ? text.c_str() : "");
    return found;
  }

  QEL_Monitor::NamedValueList* getAll() override {
    std::vector<std::pair<std::string, std::string>> all = ValueTable::instance()->getAll();
    QEL_Monitor::NamedValueList_var list = new QEL_Monitor::NamedValueList;
    list->length(all.size());
    for (CORBA::ULong i = 0; i < all.size(); ++i) {
      list[i].name = CORBA::string_dup(all[i].first.c_str());
      list[i].value = CORBA::string_dup(all[i].second.c_str());
    }
    return list._retn();
  }
};

// The active servant's POA and id. Plain pointers: nothing is released at
// exit, after the ORB may be gone.
std::mutex g_mutex;
PortableServer::POA_ptr g_poa = nullptr;
PortableServer::ObjectId* g_id = nullptr;

}  // namespace

void MonitorTarget_impl::init(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_id != nullptr) {
    throw qel_util::InitException(__FILE__, __LINE__, "monitor target already started");
  }
  try {
    PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
    if (CORBA::is_nil(poa)) {
      throw qel_util::InitException(__FILE__, __LINE__, "monitor target: no root POA");
    }
    PortableServer::Servant_var<MonitorServant> servant = new MonitorServant;
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    CORBA::Object_var ref = poa->id_to_reference(id);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    if (!register_object(name, ref)) {
      try {
        poa->deactivate_object(id);
      } catch (...) {
      }
      throw qel_util::InitException(__FILE__, __LINE__,
                                    "couldn't register monitor target as " + name);
    }
    g_poa = poa._retn();
    g_id = id._retn();
  } catch (const CORBA::Exception& e) {
    throw qel_util::InitException(__FILE__, __LINE__,
                                  std::string("monitor target: CORBA ") + e._name());
  }
}

void MonitorTarget_impl::destroy() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_id == nullptr) return;
  try {
    g_poa->deactivate_object(*g_id);
  } catch (...) {
    // The ORB may already be shut down; its servants are gone then anyway.
  }
  delete g_id;
  g_id = nullptr;
  CORBA::release(g_poa);
  g_poa = nullptr;
}

}  // namespace QEL_Corba
