#include "qel_util/object_lookup.h"

#include <string>

namespace {

std::string quoted(const std::string& name) {
  std::string text = "\"" + name + "\"";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

std::string exceptionText(const CORBA::SystemException& e) {
  return "CORBA system exception " + system_exception_text(e);
}

// A call that gave up waiting: omniORB raises TIMEOUT, or TRANSIENT when
// told to (-ORBthrowTransientOnTimeOut).
bool timedOut(const CORBA::SystemException& e) {
  return CORBA::TIMEOUT::_downcast(&e) != nullptr ||
         (CORBA::TRANSIENT::_downcast(&e) != nullptr &&
          e.minor() == omni::TRANSIENT_CallTimedout);
}

bool unreachable(const CORBA::SystemException& e) {
  if (timedOut(e)) return false;
  return CORBA::TRANSIENT::_downcast(&e) != nullptr ||
         CORBA::COMM_FAILURE::_downcast(&e) != nullptr;
}

}  // namespace

std::string system_exception_text(const CORBA::SystemException& e) {
  const char* minor = e.NP_minorString();
  return std::string(e._name()) + " (" +
         (minor != nullptr ? minor : "minor " + std::to_string(e.minor())) + ")";
}

bool naming_service_not_given(const CORBA::SystemException& e) {
  return CORBA::NO_RESOURCES::_downcast(&e) != nullptr &&
         e.minor() == omni::NO_RESOURCES_InitialRefNotFound;
}

std::string naming_failure(const CORBA::SystemException& e) {
  if (naming_service_not_given(e)) {
    return "no naming service given: add -ORBInitRef NameService=corbaloc::HOST:PORT/NameService";
  }
  std::string address = naming_service_address();
  std::string service = address.empty() ? "naming service" : "naming service at " + address;
  if (unreachable(e)) return service + " not reachable";
  if (timedOut(e)) return service + " did not answer in time";
  return service + ": " + exceptionText(e);
}

std::string call_failure(const std::string& name, const CORBA::SystemException& e) {
  if (unreachable(e)) {
    return quoted(name) + " is bound in the naming service, but its server is not reachable";
  }
  if (timedOut(e)) return quoted(name) + " did not answer in time";
  if (CORBA::OBJECT_NOT_EXIST::_downcast(&e) != nullptr) {
    return quoted(name) + " is bound to an object that no longer exists";
  }
  return quoted(name) + ": " + exceptionText(e);
}

std::string not_bound_text(const std::string& name) {
  return quoted(name) + " is not bound in the naming service";
}

std::string other_kind_text(const std::string& name, const char* kind) {
  return quoted(name) + " is bound to an object that is not " + kind;
}
