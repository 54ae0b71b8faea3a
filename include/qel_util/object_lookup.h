// Finding an object by its name in the naming service for a program that
// must tell a person why it could not, and saying in one line what a failed
// call on such an object means.
//
//   std::string error;
//   ClientCore::Corbeld_var corbeld =
//       find_object<ClientCore::Corbeld>("Corbeld", "a Corbeld", &error);
//   if (CORBA::is_nil(corbeld)) { report(error); ... }
//   try {
//     corbeld->flush();
//   } catch (const CORBA::SystemException& e) {
//     report(call_failure("Corbeld", e));
//   }
//
// The texts name what could not be reached: "naming service at URI not
// reachable", "\"DataStore\" is not bound in the naming service", "\"DataStore\"
// is bound to an object that is not a DataStore", ... Control bytes in a name
// show as '?'. Safe to call from any thread once init_orb ran.
#ifndef QEL_UTIL_OBJECT_LOOKUP_H_
#define QEL_UTIL_OBJECT_LOOKUP_H_

#include <omniORB4/CORBA.h>

#include <string>

#include "qel_util/corba_helper.h"

// Why a call to the naming service failed: it is not given on the command
// line or in the ORB's configuration, not reachable, did not answer in time,
// or raised another system exception (named with its minor code).
std::string naming_failure(const CORBA::SystemException& e);
// True when `e` says that no naming service is given at all (neither on the
// command line nor in the ORB's configuration).
bool naming_service_not_given(const CORBA::SystemException& e);
// Why a call on the object bound under `name`, or on an object it handed
// out, failed: its server is not reachable, did not answer in time, the
// object no longer exists, or another system exception.
std::string call_failure(const std::string& name, const CORBA::SystemException& e);
// A system exception as its name and minor code, "TRANSIENT
// (TRANSIENT_ConnectFailed)", or "(minor N)" when omniORB has no name for it.
std::string system_exception_text(const CORBA::SystemException& e);
// "\"NAME\" is not bound in the naming service".
std::string not_bound_text(const std::string& name);
// "\"NAME\" is bound to an object that is not KIND".
std::string other_kind_text(const std::string& name, const char* kind);

// The object bound under `name`, narrowed to T. Returns a new reference, or
// nil with `*error` set to one of the texts above; `kind` names T for a
// person, with its article ("a DataStore"). With `callTimeoutMs` (not 0)
// every call on the object found, the narrowing's question to its server
// included, gives up after that long, whatever the ORB's call time-out; the
// naming service's calls have a bound of their own. Never throws a system
// exception.
template <class T>
typename T::_ptr_type find_object(const std::string& name, const char* kind, std::string* error,
                                  CORBA::ULong callTimeoutMs = 0) {
  CORBA::Object_var object;
  try {
    object = raw_lookup(name);
  } catch (const CORBA::SystemException& e) {
    *error = naming_failure(e);
    return T::_nil();
  }
  if (CORBA::is_nil(object)) {
    *error = not_bound_text(name);
    return T::_nil();
  }
  if (callTimeoutMs != 0) omniORB::setClientCallTimeout(object, callTimeoutMs);
  try {
    // Narrowing may ask the object itself, so it may find its server gone
    // or silent.
    typename T::_var_type narrowed = T::_narrow(object);
    if (CORBA::is_nil(narrowed)) {
      *error = other_kind_text(name, kind);
    } else if (callTimeoutMs != 0) {
      omniORB::setClientCallTimeout(narrowed, callTimeoutMs);
    }
    return narrowed._retn();
  } catch (const CORBA::SystemException& e) {
    *error = call_failure(name, e);
    return T::_nil();
  }
}

#endif  // QEL_UTIL_OBJECT_LOOKUP_H_
