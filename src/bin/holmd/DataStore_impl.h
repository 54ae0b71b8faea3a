// The CORBA servants of the data store.
//
// DataStore_impl is the one entry object, registered in the naming service as
// "DataStore": it starts and ends sessions and folds the log on request.
// DataStoreSession_impl is one client's session: get reads the committed
// table; set and remove queue changes in the session's transaction; commit
// makes them durable in the log and applies them; abort drops them.
//
// Thread-safety: omniORB calls the servants on its worker threads. A get
// holds the table mutex of the store lock (StoreLock.h) from its start to its
// end; a commit goes through the commit line (CommitQueue.h), which makes it
// durable and applies it whole under the store lock, so no one sees a
// transaction before it is in the log, or part of one. A session's own
// transaction is guarded by the session's mutex: set, remove, commit and
// abort of one session run one at a time, and a commit holds it until it is
// answered. checkDataFile holds the whole store lock. Once the table is gone
// (shutdown), operations raise CORBA::TRANSIENT.
#ifndef HOLMD_DATASTORE_IMPL_H_
#define HOLMD_DATASTORE_IMPL_H_

#include <mutex>

#include "ClientCore/DataStore.hh"
#include "Transaction.h"
#include "qel_util/ref_count.h"

class DataStore_impl : public virtual POA_ClientCore::DataStore {
 public:
  // Creates the servant, activates it and the root POA's manager, and binds
  // it as "DataStore". Throws qel_util::Bug when it exists already and
  // qel_util::InitException when the registration fails (the servant is
  // then removed again).
  static void init();
  // Deactivates and releases the servant. Throws qel_util::Bug when there is
  // none. The name stays bound.
  static void uninit();
  static DataStore_impl* instance();

  // Folds the transaction log into the data file now. A fold that fails (the
  // data file can't be saved, the log can't be removed) raises
  // CORBA::PERSIST_STORE, as a failed commit does; the log keeps every
  // commit then.
  void checkDataFile() override;
  // A new session with an empty transaction; the caller owns the reference.
  ClientCore::DataStoreSession_ptr startSession() override;
  // Ends one of this daemon's sessions, discarding its queued changes.
  // Raises CORBA::BAD_PARAM for a nil reference or one that is not an
  // active session of this daemon.
  void endSession(ClientCore::DataStoreSession_ptr session) override;

 private:
  DataStore_impl() {}
  ~DataStore_impl() override {}

  static DataStore_impl* instance_;
};

class DataStoreSession_impl : public virtual POA_ClientCore::DataStoreSession,
                              public virtual qel_util::RefCountBase {
 public:
  DataStoreSession_impl() {}

  // The POA's reference counting goes through RefCountBase.
  void _add_ref() override { add_ref(); }
  void _remove_ref() override { remove_ref(); }
  CORBA::ULong _refcount_value() override { return static_cast<CORBA::ULong>(refCount()); }

  // One value per key, in order; valid=false with empty data when not found.
  void get(const ClientCore::StringList& keys,
           ClientCore::DataStoreSession::ValueList_out values) override;
  // Queue updates/deletes. Raise TransactionSizeExceeded when the open
  // transaction would exceed getMaxTransactionSize(), and CORBA::BAD_PARAM
  // when a key or data holds the byte 0x1C; in both cases nothing is queued.
  // (A key or data with a NUL inside never gets here: the ORB's code set,
  // see orbOptions(), refuses the call with BAD_PARAM while unmarshalling.)
  void set(const ClientCore::DataStoreSession::EntryList& entries) override;
  void remove(const ClientCore::StringList& keys) override;
  // Logs and applies the transaction, together with those other sessions
  // commit meanwhile, and returns once it is durable and applied. Raises
  // CORBA::PERSIST_STORE when the log can't be written or synced (for every
  // transaction of that group): nothing is applied and the transaction is
  // emptied.
  void commit() override;
  void abort() override;

  int transactionSize() const;

 protected:
  ~DataStoreSession_impl() override {}

 private:
  void checkSize_(CORBA::ULong count) const;
  // Raises TRANSIENT when the table is gone.
  static void checkTable_();

  mutable std::mutex transactionMutex_;
  Transaction transaction;  // guarded by transactionMutex_
};

#endif  // HOLMD_DATASTORE_IMPL_H_
