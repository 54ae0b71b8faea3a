#include "qel_util/corba_helper.h"

#include <omniORB4/Naming.hh>

#include <mutex>

#include "qel_util/log.h"
#include "qel_util/object_lookup.h"

const char* const kOrbId = "omniORB4";

namespace {

// Calls to the naming service give up after this long, so a missing naming
// service makes registration fail quickly instead of hanging start-up.
const CORBA::ULong kNamingCallTimeoutMs = 3000;

std::mutex g_mutex;
CORBA::ORB_var g_orb;

CosNaming::Name singleName(const std::string& name) {
  CosNaming::Name result;
  result.length(1);
  result[0].id = CORBA::string_dup(name.c_str());
  result[0].kind = CORBA::string_dup("");
  return result;
}

// The root naming context, or nil when the ORB has no "NameService"
// reference. System exceptions reach the caller.
CosNaming::NamingContext_ptr namingContext() {
  CORBA::ORB_var orb = get_orb();
  if (CORBA::is_nil(orb)) return CosNaming::NamingContext::_nil();
  CORBA::Object_var obj;
  try {
    obj = orb->resolve_initial_references("NameService");
  } catch (const CORBA::ORB::InvalidName&) {
    return CosNaming::NamingContext::_nil();
  }
  if (CORBA::is_nil(obj)) return CosNaming::NamingContext::_nil();
  omniORB::setClientCallTimeout(obj, kNamingCallTimeoutMs);
  CosNaming::NamingContext_ptr context = CosNaming::NamingContext::_narrow(obj);
  if (!CORBA::is_nil(context)) omniORB::setClientCallTimeout(context, kNamingCallTimeoutMs);
  return context;
}

// Runs `call` on the naming context. Naming calls are idempotent, so a call
// that failed on a connection the naming service had closed (it restarted)
// is made once more on a fresh connection.
template <class Call>
auto withNamingContext(Call call) -> decltype(call(CosNaming::NamingContext::_nil())) {
  return call_with_one_retry([&] {
    CosNaming::NamingContext_var context = namingContext();
    if (CORBA::is_nil(context)) throw CosNaming::NamingContext::CannotProceed();
    return call(context.in());
  });
}

}  // namespace

void corba_helper_init(CORBA::ORB_ptr orb) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_orb = CORBA::ORB::_duplicate(orb);
}

CORBA::ORB_ptr get_orb() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CORBA::ORB::_duplicate(g_orb);
}

void orb_shutdown(bool wait) {
  CORBA::ORB_var orb = get_orb();
  if (CORBA::is_nil(orb)) return;
  try {
    if (wait) {
      orb->shutdown(true);
      orb->destroy();
      std::lock_guard<std::mutex> lock(g_mutex);
      g_orb = CORBA::ORB::_nil();
    } else {
      orb->shutdown(false);
    }
  } catch (const CORBA::Exception& e) {
    qel_util::Log::primary().warning("ORB shutdown: %s", e._name());
  } catch (...) {
    qel_util::Log::primary().warning("ORB shutdown: unknown exception");
  }
}

bool register_object(const std::string& name, CORBA::Object_ptr obj) {
  try {
    withNamingContext([&](CosNaming::NamingContext_ptr context) {
      context->rebind(singleName(name), obj);
    });
    return true;
  } catch (const CosNaming::NamingContext::CannotProceed&) {
    qel_util::Log::primary().error("no naming service to register '%s' with", name.c_str());
  } catch (const CORBA::SystemException& e) {
    // Without a naming service given, say how to give one, as the tools do.
    const std::string why = naming_service_not_given(e) ? naming_failure(e) : e._name();
    qel_util::Log::primary().error("registering '%s' with the naming service failed: %s",
                                   name.c_str(), why.c_str());
  } catch (const CORBA::Exception& e) {
    qel_util::Log::primary().error("registering '%s' with the naming service failed: %s",
                                   name.c_str(), e._name());
  } catch (...) {
    qel_util::Log::primary().error("registering '%s' with the naming service failed",
                                   name.c_str());
  }
  return false;
}

CORBA::Object_ptr raw_lookup(const std::string& name) {
  try {
    return withNamingContext([&](CosNaming::NamingContext_ptr context) {
      return context->resolve(singleName(name));
    });
  } catch (const CosNaming::NamingContext::NotFound&) {
  } catch (const CosNaming::NamingContext::CannotProceed&) {
  } catch (const CosNaming::NamingContext::InvalidName&) {
  }
  return CORBA::Object::_nil();
}

CosEventChannelAdmin::ProxyPushConsumer_ptr get_push_consumer(const std::string& channel) {
  typedef CosEventChannelAdmin::ProxyPushConsumer Consumer;
  try {
    CosEventChannelAdmin::EventChannel_var ec =
        lookup_object<CosEventChannelAdmin::EventChannel>(channel);
    if (CORBA::is_nil(ec)) {
      qel_util::Log::primary().error("event channel '%s' is not bound", channel.c_str());
      return Consumer::_nil();
    }
    CosEventChannelAdmin::SupplierAdmin_var admin = ec->for_suppliers();
    CosEventChannelAdmin::ProxyPushConsumer_var consumer = admin->obtain_push_consumer();
    consumer->connect_push_supplier(CosEventComm::PushSupplier::_nil());
    return consumer._retn();
  } catch (const CORBA::Exception& e) {
    qel_util::Log::primary().error("getting a push consumer of '%s' failed: %s",
                                   channel.c_str(), e._name());
  } catch (...) {
    qel_util::Log::primary().error("getting a push consumer of '%s' failed", channel.c_str());
  }
  return Consumer::_nil();
}
