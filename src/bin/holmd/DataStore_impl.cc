#include "DataStore_impl.h"

#include <cstring>
#include <string>

#include "CommitQueue.h"
#include "Config.h"
#include "DataMap.h"
#include "StoreLock.h"
#include "TransactionCommand.h"
#include "TruncateLogJob.h"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"

DataStore_impl* DataStore_impl::instance_ = nullptr;

namespace {

const char kServiceName[] = "DataStore";

// The table, or TRANSIENT when shutdown has taken it away.
// REQUIRES: the table mutex of the store lock is held.
DataMap* table() {
  DataMap* map = DataMap::instance();
  if (map == nullptr) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  return map;
}

PortableServer::POA_ptr rootPoa() {
  PortableServer::POA_ptr poa = resolve_initial<PortableServer::POA>("RootPOA");
  if (CORBA::is_nil(poa)) throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
  return poa;
}

// The log and data files can't carry the field separator inside a field.
bool holdsSeparator(const char* text) {
  return std::strchr(text, holmd::kFieldSeparator) != nullptr;
}

}  // namespace

void DataStore_impl::init() {
  if (instance_ != nullptr) {
    throw qel_util::Bug("DataStore_impl", 29, "DataStore_impl already inited");
  }
  instance_ = new DataStore_impl();
  PortableServer::POA_var poa = rootPoa();
  PortableServer::POAManager_var manager = poa->the_POAManager();
  PortableServer::ObjectId_var id = poa->activate_object(instance_);
  manager->activate();
  CORBA::Object_var ref = instance_->_this();
  if (!register_object(kServiceName, ref)) {
    uninit();
    throw qel_util::InitException("DataStore_impl", 56,
                                  std::string("couldn't register ") + kServiceName +
                                      " with the name service");
  }
}

void DataStore_impl::uninit() {
  if (instance_ == nullptr) throw qel_util::Bug("DataStore_impl", 69, "DataStore_impl NOT inited");
  DataStore_impl* servant = instance_;
  instance_ = nullptr;
  try {
    PortableServer::POA_var poa = rootPoa();
    PortableServer::ObjectId_var id = poa->servant_to_id(servant);
    poa->deactivate_object(id);
  } catch (const CORBA::Exception&) {
    qel_util::Log::primary().error("couldn't deactivate the DataStore servant");
  }
  // The POA gives its own reference back once the object is etherealized.
  servant->_remove_ref();
}

DataStore_impl* DataStore_impl::instance() { return instance_; }

void DataStore_impl::checkDataFile() {
  holmd::StoreLockGuard lock(holmd::storeLock());
  table();
  if (holmd::TruncateLogJob::commitOutstandingLog() != holmd::FoldResult::kFolded) {
    throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
  }
}

ClientCore::DataStoreSession_ptr DataStore_impl::startSession() {
  holmd::TableLockGuard lock;
  table();
  DataStoreSession_impl* session = new DataStoreSession_impl();
  ClientCore::DataStoreSession_var ref = session->_this();
  session->_remove_ref();  // the POA's reference keeps it alive
  return ref._retn();
}

void DataStore_impl::endSession(ClientCore::DataStoreSession_ptr session) {
  holmd::TableLockGuard lock;
  if (CORBA::is_nil(session)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  PortableServer::POA_var poa = rootPoa();
  PortableServer::ServantBase* servant = nullptr;
  try {
    servant = poa->reference_to_servant(session);
  } catch (const PortableServer::POA::ObjectNotActive&) {
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  } catch (const PortableServer::POA::WrongAdapter&) {
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  } catch (const PortableServer::POA::WrongPolicy&) {
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  // Only our own sessions may be ended here, never the store itself or
  // another servant of the root POA.
  DataStoreSession_impl* impl = dynamic_cast<DataStoreSession_impl*>(servant);
  if (impl == nullptr) {
    servant->_remove_ref();
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  try {
    PortableServer::ObjectId_var id = poa->servant_to_id(impl);
    poa->deactivate_object(id);
  } catch (const CORBA::UserException&) {
    impl->_remove_ref();
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  impl->_remove_ref();
}

void DataStoreSession_impl::get(const ClientCore::StringList& keys,
                                ClientCore::DataStoreSession::ValueList_out values) {
  holmd::TableLockGuard lock;
  ClientCore::DataStoreSession::ValueList_var result =
      new ClientCore::DataStoreSession::ValueList();
  result->length(keys.length());
  if (keys.length() > 0) {
    DataMap* map = table();
    std::string value;
    for (CORBA::ULong i = 0; i < keys.length(); ++i) {
      value.clear();
      bool found = map->get(static_cast<const char*>(keys[i]), value);
      result[i].valid = found;
      result[i].data = CORBA::string_dup(found ? value.c_str() : "");
    }
  }
  values = result._retn();
}

void DataStoreSession_impl::checkSize_(CORBA::ULong count) const {
  CORBA::ULong total = static_cast<CORBA::ULong>(transaction.size()) + count;
  if (total > static_cast<CORBA::ULong>(getMaxTransactionSize())) {
    throw ClientCore::DataStoreSession::TransactionSizeExceeded();
  }
}

void DataStoreSession_impl::set(const ClientCore::DataStoreSession::EntryList& entries) {
  std::lock_guard<std::mutex> lock(transactionMutex_);
  checkTable_();
  checkSize_(entries.length());
  for (CORBA::ULong i = 0; i < entries.length(); ++i) {
    if (holdsSeparator(entries[i].key) || holdsSeparator(entries[i].data)) {
      throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    }
  }
  for (CORBA::ULong i = 0; i < entries.length(); ++i) {
    transaction.add(Transaction::CommandRef(new holmd::UpdateCommand(
        static_cast<const char*>(entries[i].key), static_cast<const char*>(entries[i].data),
        static_cast<int32_t>(entries[i].expir))));
  }
}

void DataStoreSession_impl::remove(const ClientCore::StringList& keys) {
  std::lock_guard<std::mutex> lock(transactionMutex_);
  checkTable_();
  checkSize_(keys.length());
  for (CORBA::ULong i = 0; i < keys.length(); ++i) {
    if (holdsSeparator(keys[i])) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  for (CORBA::ULong i = 0; i < keys.length(); ++i) {
    transaction.add(
        Transaction::CommandRef(new holmd::DeleteCommand(static_cast<const char*>(keys[i]))));
  }
}

void DataStoreSession_impl::commit() {
  std::lock_guard<std::mutex> lock(transactionMutex_);
  static const std::string* logName = new std::string(getLogFileName());
  switch (holmd::commitTransaction(transaction, *logName)) {
    case holmd::CommitResult::kApplied:
      return;
    case holmd::CommitResult::kNoTable:
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    case holmd::CommitResult::kLogFailed:
      break;
  }
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

void DataStoreSession_impl::abort() {
  std::lock_guard<std::mutex> lock(transactionMutex_);
  transaction.abort();
}

int DataStoreSession_impl::transactionSize() const {
  std::lock_guard<std::mutex> lock(transactionMutex_);
  return transaction.size();
}

void DataStoreSession_impl::checkTable_() {
  holmd::TableLockGuard lock;
  table();
}
