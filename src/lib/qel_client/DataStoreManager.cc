#include "qel_client/DataStoreManager.h"

#include <string>

#include "ClientCore/DataStore.hh"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/object_lookup.h"

namespace QEL_Client {

namespace {

// The data store object found by the last lookup and the session in use.
// They belong to the library, not to a manager: a process that ends without
// uninit() releases them (session first) at static destruction.
struct Connection {
  ~Connection() {
    session = ClientCore::DataStoreSession::_nil();
    dataStore = ClientCore::DataStore::_nil();
  }
  ClientCore::DataStore_var dataStore;
  ClientCore::DataStoreSession_var session;
};
Connection connection;

bool cachingDefault = false;

// How long a reconnection waits for the store to end the session it drops,
// and uninit for the end of the session in use. The store may be the one
// that stopped answering: the wait is short, and a session that can't be
// ended is left to the store.
const CORBA::ULong kEndSessionTimeoutMs = 2000;

// How long opening a session (at start-up, and at each reconnection) waits
// for the store, and for the object's narrowing: a store that stopped
// answering is a failed connection, not a wait for as long as it is
// stopped, whatever call time-out the ORB has. Generous next to what a
// store takes even while it saves a large table.
const CORBA::ULong kStartSessionTimeoutMs = 10000;

// Why a session was not ended, where two cases share the reason.
const char kStoreGone[] = "the data store that held it is gone";

// A call that failed on its connection: nothing took it at the store's
// address, or the connection broke.
bool connectionLost(const CORBA::SystemException& e) {
  return !call_timed_out(e) && (CORBA::TRANSIENT::_downcast(&e) != nullptr ||
                                CORBA::COMM_FAILURE::_downcast(&e) != nullptr);
}

// Transaction bookkeeping of the session in use. `queued`: a set or remove
// was accepted, or failed with the connection, since the last commit/abort.
// `lost`: a reconnection dropped such work, so the next commit must fail.
bool queued = false;
bool lost = false;

// Values read with useCache, and the keys written since the last commit or
// abort (dropped from the cache when the commit succeeds). Nothing reads
// the cache: every get asks the store.
std::map<std::string, std::string> cache;
std::set<std::string> written;

qel_util::Log& log() { return qel_util::Log::primary(); }

ClientCore::StringList toStringList(const std::set<std::string>& keys) {
  ClientCore::StringList list;
  list.length(static_cast<CORBA::ULong>(keys.size()));
  CORBA::ULong i = 0;
  for (const std::string& key : keys) list[i++] = key.c_str();
  return list;
}

void endTransaction() {
  queued = false;
  lost = false;
  written.clear();
}

// Asks `store`, the store that opened the session in use, to end it, so
// that it does not keep the session and its queued changes until it exits.
// Best effort: every failure is ignored. REQUIRES: the caller drops `store`
// afterwards, so that its short time-out touches no later call.
void endDroppedSession(ClientCore::DataStore_ptr store) {
  if (CORBA::is_nil(store) || CORBA::is_nil(connection.session)) return;
  omniORB::setClientCallTimeout(store, kEndSessionTimeoutMs);
  try {
    store->endSession(connection.session);
  } catch (const CORBA::Exception&) {
    // Gone with a stopped store, or already ended: nothing to do.
  }
}

}  // namespace

DataStoreManager* DataStoreManager::instance_ = nullptr;

bool DataStoreManager::init(const std::string& name) {
  if (instance_ != nullptr) {
    throw qel_util::InitException("DataStoreManager", 55, "BUG: DataStoreManager Already initialized");
  }
  instance_ = new DataStoreManager(name);
  if (CORBA::is_nil(connection.session)) {
    uninit();
    throw qel_util::InitException("DataStoreManager", 68,
                                  "DataStoreManager Could not establish a session");
  }
  return true;
}

void DataStoreManager::uninit() {
  if (instance_ == nullptr) return;
  delete instance_;
  instance_ = nullptr;
}

DataStoreManager* DataStoreManager::instance() { return instance_; }

DataStoreManager::DataStoreManager(const std::string& name) : lookupName_(name) {
  if (CORBA::is_nil(connection.session)) resetSession_();
}

DataStoreManager::~DataStoreManager() {
  // Without a session (it could not be opened) there is nothing to end.
  if (!CORBA::is_nil(connection.dataStore) && !CORBA::is_nil(connection.session)) endSession_();
  connection.session = ClientCore::DataStoreSession::_nil();
  connection.dataStore = ClientCore::DataStore::_nil();
  endTransaction();
}

void DataStoreManager::endSession_() {
  // A store that stopped answering must not hold up the process's stop,
  // whatever call time-out the ORB has: the call gets one of its own.
  omniORB::setClientCallTimeout(connection.dataStore, kEndSessionTimeoutMs);
  std::string reason;
  try {
    // A store restarted since its last use fails the first call on the
    // connection it dropped; the second reaches what is at its address now
    // (the new store, or nothing). A call that timed out is not repeated.
    call_with_one_retry([&] { connection.dataStore->endSession(connection.session); });
    return;
  } catch (const CORBA::BAD_PARAM&) {
    // The store answers that the session is not one of its own.
    reason = "the data store does not hold it";
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    // What answers at the store's address is not the store that opened it.
    reason = kStoreGone;
  } catch (const CORBA::SystemException& e) {
    if (call_timed_out(e)) {
      reason = "the data store did not answer within " + std::to_string(kEndSessionTimeoutMs) +
               " ms";
    } else if (connectionLost(e)) {
      // Nothing answers at the old address: the store is gone if another
      // one is bound under the name now; otherwise it is stopped or out of
      // reach.
      reason = storeReplaced_() ? kStoreGone : "the data store could not be reached";
    }
  } catch (const CORBA::Exception&) {
  }
  if (!reason.empty()) {
    log().warning("DataStore session not ended: %s", reason.c_str());
  } else {
    log().error("CORBA system exception in DataStoreManager d'tor");
  }
}

bool DataStoreManager::storeReplaced_() const {
  try {
    CORBA::Object_var bound = raw_lookup(lookupName_);
    return !CORBA::is_nil(bound) && !bound->_is_equivalent(connection.dataStore);
  } catch (const CORBA::Exception&) {
    return false;
  }
}

bool DataStoreManager::resetSession_() {
  log().info("Attempting to connect to DataStore..");
  // A naming service or store that can't be reached is a failed
  // connection, not an exception for the caller: at start-up init() then
  // reports it, and a reconnection inside a session call returns false like
  // any failure. The line says why, as the tools do.
  std::string why;
  ClientCore::DataStore_var found =
      find_object<ClientCore::DataStore>(lookupName_, "a DataStore", &why,
                                         kStartSessionTimeoutMs);
  if (CORBA::is_nil(found)) {
    log().error("DataStore connection NOT established: %s", why.c_str());
    return false;
  }
  // The session in use is ended before the new one starts: what it had
  // queued is discarded by the store, never applied.
  endDroppedSession(connection.dataStore);
  connection.dataStore = found._retn();
  try {
    connection.session = connection.dataStore->startSession();
  } catch (const CORBA::SystemException& e) {
    log().error("DataStore connection NOT established: %s", call_failure(lookupName_, e).c_str());
    return false;
  } catch (const CORBA::Exception& e) {
    log().error("DataStore connection NOT established: %s", e._name());
    return false;
  }
  log().info("DataStore connection established");
  return true;
}

void DataStoreManager::sessionLost_() {
  if (queued) lost = true;
  queued = false;
  resetSession_();
}

bool DataStoreManager::get(const std::set<std::string>& keys,
                           std::map<std::string, std::string>& values,
                           std::set<std::string>& missing, bool useCache) {
  values.clear();
  ClientCore::StringList request = toStringList(keys);
  if (keys.empty()) return true;
  ClientCore::DataStoreSession::ValueList_var reply;
  try {
    connection.session->get(request, reply.out());
  } catch (const CORBA::SystemException&) {
    log().error("CORBA system exception in DataStoreManager::get()");
    values.clear();
    sessionLost_();
    return false;
  }
  // The reply holds one value per key asked, in order. Any other length
  // breaks the store's contract: no position of it can be trusted.
  if (reply->length() != request.length()) {
    log().error("Bad DataStore reply in DataStoreManager::get(): %u values for %u keys",
                static_cast<unsigned>(reply->length()), static_cast<unsigned>(request.length()));
    return false;
  }
  CORBA::ULong i = 0;
  for (const std::string& key : keys) {
    if (reply[i].valid) {
      values[key] = static_cast<const char*>(reply[i].data);
      if (useCache) cache[key] = values[key];
    } else {
      missing.insert(key);
      if (useCache) cache.erase(key);
    }
    ++i;
  }
  return true;
}

bool DataStoreManager::get(const std::set<std::string>& keys,
                           std::map<std::string, std::string>& values,
                           std::set<std::string>& missing) {
  return get(keys, values, missing, cachingDefault);
}

bool DataStoreManager::set(const std::list<Entry>& entries) {
  ClientCore::DataStoreSession::EntryList list;
  list.length(static_cast<CORBA::ULong>(entries.size()));
  CORBA::ULong i = 0;
  for (const Entry& entry : entries) {
    list[i].key = entry.key.c_str();
    list[i].data = entry.data.c_str();
    list[i].expir = entry.expir;
    ++i;
    written.insert(entry.key);
  }
  return queue_("set", [&] { connection.session->set(list); });
}

bool DataStoreManager::remove(const std::set<std::string>& keys) {
  ClientCore::StringList list = toStringList(keys);
  written.insert(keys.begin(), keys.end());
  return queue_("remove", [&] { connection.session->remove(list); });
}

bool DataStoreManager::queue_(const char* operation, const std::function<void()>& call) {
  try {
    call();
  } catch (const ClientCore::DataStoreSession::TransactionSizeExceeded&) {
    log().error("Transaction size exceeded for DataStoreManager::%s()", operation);
    return false;
  } catch (const CORBA::BAD_PARAM&) {
    // The store refused the input (a key or value it can't hold) and
    // queued none of it: the session and its transaction go on.
    log().error("DataStore refused the input of DataStoreManager::%s()", operation);
    return false;
  } catch (const CORBA::SystemException&) {
    log().error("CORBA system exception in DataStoreManager::%s()", operation);
    // The failed call belongs to the open transaction whether or not the
    // store received it.
    queued = true;
    sessionLost_();
    return false;
  }
  queued = true;
  return true;
}

bool DataStoreManager::commit() {
  if (lost) {
    // The transaction this commit would close was dropped with the old
    // session. Committing what the new session queued since would apply
    // a part of it only: discard that too and report the loss once.
    log().error("DataStore transaction lost with its session; nothing committed");
    abort();
    return false;
  }
  try {
    connection.session->commit();
  } catch (const CORBA::SystemException&) {
    log().error("CORBA system exception in DataStoreManager::commit()");
    // Whether the store applied the commit is unknown; it has been reported
    // as failed, so the next transaction starts clean.
    queued = false;
    resetSession_();
    endTransaction();
    return false;
  }
  for (const std::string& key : written) cache.erase(key);
  endTransaction();
  return true;
}

bool DataStoreManager::abort() {
  try {
    connection.session->abort();
  } catch (const CORBA::SystemException&) {
    log().error("CORBA system exception in DataStoreManager::abort()");
    queued = false;
    resetSession_();
    endTransaction();
    return false;
  }
  endTransaction();
  return true;
}

void DataStoreManager::enableCaching(const bool& enabled) { cachingDefault = enabled; }

void DataStoreManager::clearCache() { cache.clear(); }

}  // namespace QEL_Client
