// The CORBA helper layer: the process ORB, the naming service and event
// channels.
//
// Every main creates its ORB through init_orb, which also hands it over:
//   std::string error;
//   CORBA::ORB_var orb = init_orb(argc, argv, &error);
//   if (CORBA::is_nil(orb)) { ... report `error`, end with the start-up status ... }
// A program that serves objects then opens its endpoints the same way:
//   if (!open_orb_endpoints(&error)) { ... the same ... }
// The naming service is the ORB's "NameService" initial reference (set with
// -ORBInitRef NameService=corbaloc::HOST:PORT/NameService). Event channels
// are omniEvents channels bound in the naming service under their names.
// All functions are safe to call from any thread once corba_helper_init ran.
#ifndef QEL_UTIL_CORBA_HELPER_H_
#define QEL_UTIL_CORBA_HELPER_H_

#include <omniORB4/CORBA.h>
#include <COS/CosEventChannelAdmin.hh>

#include <string>
#include <vector>

// omniORB accepts only this ORB id.
extern const char* const kOrbId;

// The largest GIOP message the ORB sends or accepts: 256 MiB, so that every
// entry of a full data store transaction (100 entries by default) may be as
// large as omniORB's whole default message (2 MiB), and a value once stored
// can be read back. -ORBgiopMaxMsgSize on the command line overrides it.
extern const unsigned long kMaxOrbMessageBytes;

// One ORB_init option: name (without "-ORB") and value.
typedef const char* OrbOption[2];
// The options table for ORB_init, ended by a null pair; it lives until exit.
// It sets giopMaxMsgSize to kMaxOrbMessageBytes, and a native char code set
// that is ISO-8859-1 (omniORB's default, same id on the wire) but refuses a
// string holding a NUL byte before its end with CORBA::BAD_PARAM
// (COMPLETED_NO) while unmarshalling it, so no servant sees such a string
// cut short at the NUL. Command-line -ORB options win over this table.
OrbOption* orbOptions();

// Keeps `orb` (duplicated) as the process ORB.
void corba_helper_init(CORBA::ORB_ptr orb);
// Creates the process ORB with kOrbId and orbOptions(), taking the -ORB
// options off argc/argv, and hands it to corba_helper_init. Returns a new
// reference, or nil when the ORB refused to start (a bad or incomplete -ORB
// option, a bad ORB configuration file): `*error` then holds one line that
// says why, such as "cannot start the ORB: unknown option (-ORBfoo) in -ORB
// arguments". The ORB's own report of that failure is not printed; its other
// lines during start-up go to stderr. Never throws. Call it on the main
// thread before other threads use the ORB.
CORBA::ORB_ptr init_orb(int& argc, char** argv, std::string* error);
// Opens the process ORB's endpoints (-ORBendPoint, else the ORB's default)
// so that this process can take calls; omniORB opens them only when the root
// POA is first asked for. A program that serves objects calls it once right
// after init_orb, so that a bad or busy endpoint ends its start-up there.
// False when they can't be opened: `*error` then holds one line that says
// why, such as "cannot start the ORB: Unable to create an endpoint of this
// description: garbage" or "cannot start the ORB: Failed to bind to address
// 127.0.0.1 port 5000. Address in use?"; the ORB's own report of it is not
// printed. Never throws.
bool open_orb_endpoints(std::string* error);
// The words of argv after argv[0] that ORB_init leaves to the program: all
// but the -ORB options and their values. Lets a program read its own command
// line (usage, --help) before it starts the ORB.
std::vector<std::string> non_orb_arguments(int argc, char** argv);
// Where the naming service is, as the command line that init_orb saw gave it
// (-ORBInitRef NameService=URI, or -ORBDefaultInitRef); empty when it named
// none (the ORB may still know it from its configuration).
std::string naming_service_address();
// A new reference to the process ORB (nil before corba_helper_init); the
// caller releases it (hold it in a CORBA::ORB_var).
CORBA::ORB_ptr get_orb();
// Shuts the ORB down. wait=true (end of main) waits for requests in progress
// and destroys the ORB; wait=false (from a signal-driven path) only makes
// ORB::run() return. Never throws.
void orb_shutdown(bool wait);

// Binds `obj` under `name` in the naming service (rebind, so a restart after
// a crash works). False on any failure, without waiting long when the naming
// service is absent.
bool register_object(const std::string& name, CORBA::Object_ptr obj);
// Resolves `name` in the naming service. Returns a new reference, or nil when
// the name is not bound. CORBA system exceptions reach the caller.
CORBA::Object_ptr raw_lookup(const std::string& name);
// A connected proxy push consumer of the event channel bound under `channel`.
// Returns a new reference, or nil on any failure (logged).
CosEventChannelAdmin::ProxyPushConsumer_ptr get_push_consumer(const std::string& channel);

// raw_lookup narrowed to T; nil when unbound or of another type. The caller
// owns the result. CORBA system exceptions reach the caller.
template <class T>
typename T::_ptr_type lookup_object(const std::string& name) {
  CORBA::Object_var obj = raw_lookup(name);
  if (CORBA::is_nil(obj)) return T::_nil();
  return T::_narrow(obj);
}

// True when `e` says that a call gave up waiting for its answer: TIMEOUT,
// or TRANSIENT when the ORB is told to raise that instead
// (-ORBthrowTransientOnTimeOut).
inline bool call_timed_out(const CORBA::SystemException& e) {
  return CORBA::TIMEOUT::_downcast(&e) != nullptr ||
         (CORBA::TRANSIENT::_downcast(&e) != nullptr && e.minor() == omni::TRANSIENT_CallTimedout);
}

// Runs `call`, and once more when it failed on its connection (COMM_FAILURE
// or TRANSIENT): a server restarted since the last call fails the first call
// on the connection it dropped, and only a second call reaches what is at its
// address now. A call that timed out is not repeated: its server is there
// but silent, and a second call would only wait as long again. For
// idempotent calls only. Other exceptions, and those of the second call,
// reach the caller.
template <class Call>
auto call_with_one_retry(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const CORBA::COMM_FAILURE&) {
  } catch (const CORBA::TRANSIENT& e) {
    if (call_timed_out(e)) throw;
  }
  return call();
}

// The ORB's initial reference `id` narrowed to T; nil for an unknown id.
template <class T>
typename T::_ptr_type resolve_initial(const std::string& id) {
  CORBA::ORB_var orb = get_orb();
  if (CORBA::is_nil(orb)) return T::_nil();
  try {
    CORBA::Object_var obj = orb->resolve_initial_references(id.c_str());
    return T::_narrow(obj);
  } catch (const CORBA::ORB::InvalidName&) {
    return T::_nil();
  }
}

#endif  // QEL_UTIL_CORBA_HELPER_H_
