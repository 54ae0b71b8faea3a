// The process's one client of the data store.
//
// DataStoreManager finds the DataStore object under a naming-service name,
// opens one session on it and runs the session operations (get, set, remove,
// commit, abort) for the rest of the process. Every failure of a session
// call is logged and returned as false; after a CORBA system exception the
// manager looks the name up again, asks the store to end the old session
// (best effort, with a short time-out) and opens a new one (waiting at most
// 10 s for the store), so the next call goes to a fresh session. The
// transaction that was open in the old session is gone: when it held
// set/remove calls (accepted ones, or the one that met
// the failure), the next commit reports false once (and discards what the
// new session queued meanwhile), so a lost transaction is never reported as
// committed. A set or remove that the store refuses (BAD_PARAM: a key or
// value it can't hold; nothing queued) is no lost connection: the session
// and what it queued before stay.
//
// Lifecycle (see the mains):
//   DataStoreIntrinsics::init();            // registers _datastore
//   DataStoreManager::init("DataStore");    // throws InitException
//   ...                                     // stop the worker threads
//   DataStoreManager::uninit();             // ends the session: BEFORE
//   orb_shutdown(true);                     // the ORB shuts down
// A cleanup guard may call uninit() again later: it then does nothing.
//
// Thread-safety: none. The manager is used by one thread at a time (in
// ferrind: init on main, every later call from Python code on the execution
// thread). Each operation is one blocking two-way CORBA request.
#ifndef QEL_CLIENT_DATASTOREMANAGER_H_
#define QEL_CLIENT_DATASTOREMANAGER_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>

namespace QEL_Client {

class DataStoreManager {
 public:
  // One key to write. Every user assigns all three members.
  struct Entry {
    Entry() : expir(0) {}
    Entry(const std::string& k, const std::string& d, int32_t e) : key(k), data(d), expir(e) {}
    std::string key;
    std::string data;
    // Absolute expiry time in seconds since the epoch; 0 = never.
    int32_t expir;
  };

  // Creates the singleton and its session. Returns true. Throws
  // qel_util::InitException "BUG: DataStoreManager Already initialized" when
  // a manager exists (which then stays), and "DataStoreManager Could not
  // establish a session" when no session could be opened (the name is not
  // bound, the object is not a DataStore, startSession failed, or the naming
  // service could not be reached: the line before says which); instance() is
  // then null. Never waits for ever: the store gets at most 10 s to answer,
  // whatever the ORB's call time-out, the naming service 3 s a call.
  static bool init(const std::string& name);
  // Ends the session and destroys the singleton. Does nothing without one.
  // The end waits at most 2 s for the store, whatever the ORB's call
  // time-out. A store that does not answer, can't be reached, is gone
  // (restarted, say) or does not hold the session any more is no error of
  // this process: one warning "DataStore session not ended: REASON".
  // REQUIRES: the ORB has not been shut down yet. Never throws.
  static void uninit();
  // The singleton, null before init() and after uninit().
  static DataStoreManager* instance();

  // Reads the committed values of `keys` (sent in ascending byte order).
  // `values` is emptied and receives the keys the store holds with their
  // data; keys it does not hold are added to `missing` (which is not
  // emptied). True with an empty `keys` (nothing sent). False on a system
  // exception (reconnect), and when the reply does not hold one value per
  // key (logged; `values` and `missing` stay as emptied/passed). `useCache`
  // never changes what is sent or returned.
  bool get(const std::set<std::string>& keys, std::map<std::string, std::string>& values,
           std::set<std::string>& missing, bool useCache);
  // The same with the caching default as `useCache`.
  bool get(const std::set<std::string>& keys, std::map<std::string, std::string>& values,
           std::set<std::string>& missing);
  // Queues the entries, in list order, in the open transaction. False when
  // the store refused them (transaction too large, or BAD_PARAM: no
  // reconnect, the transaction goes on) or on another system exception
  // (reconnect).
  bool set(const std::list<Entry>& entries);
  // Queues the removal of `keys`, in ascending byte order. As set().
  bool remove(const std::set<std::string>& keys);
  // Ends the open transaction. False on a system exception (reconnect), and
  // for commit also once after a reconnection lost work of the transaction
  // (an accepted set/remove, or a set/remove that failed with a system
  // exception).
  bool commit();
  bool abort();

  void enableCaching(const bool& enabled);
  // Drops the local copy of values read with useCache.
  void clearCache();

  // The singleton; use instance().
  static DataStoreManager* instance_;

 private:
  explicit DataStoreManager(const std::string& name);
  ~DataStoreManager();
  DataStoreManager(const DataStoreManager&) = delete;
  DataStoreManager& operator=(const DataStoreManager&) = delete;

  // Ends the session in use at the store that opened it, waiting at most
  // kEndSessionTimeoutMs. A store that does not answer in that time, that
  // can't be reached (nothing at its address, and no other store bound
  // under the name), that is gone (another store answers at its address or
  // is bound under the name) or that answers that it does not hold the
  // session is logged as a warning; any other failure at error level.
  void endSession_();
  // True when the name is bound to a store other than the one in use.
  bool storeReplaced_() const;
  // Looks the name up, ends the session in use on the store that opened it
  // (failures ignored) and opens a new session. False, logged with the
  // reason, when no store was found (the session in use then stays and is
  // not ended) or startSession failed.
  bool resetSession_();
  // Reconnects after a system exception in a session call; the open
  // transaction is marked lost when it queued anything (a set or remove
  // that failed counts as queued).
  void sessionLost_();
  // Runs `call`, a set or remove on the session, for set() and remove():
  // logs a failure with `operation` ("set", "remove") as their name and
  // reconnects when it was a system exception other than BAD_PARAM.
  bool queue_(const char* operation, const std::function<void()>& call);

  std::string lookupName_;
};

}  // namespace QEL_Client

#endif  // QEL_CLIENT_DATASTOREMANAGER_H_
