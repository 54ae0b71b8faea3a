#include "test/support/test_datastore.h"

#include <mutex>

#include "qel_util/corba_helper.h"

namespace qel_test {

namespace {

using Op = TestDataStore::Op;
using Fault = TestDataStore::Fault;

struct Update {
  bool remove;
  std::string key;
  std::string data;
};

}  // namespace

struct TestDataStore::State {
  explicit State(size_t max) : maxTransaction(max) {}

  // Records the call, then raises the fault injected for `op`, if any.
  // Returns true when the fault is a short reply, which the caller gives.
  // REQUIRES: `lock` holds `mutex`; it is released before raising.
  bool enter(std::unique_lock<std::mutex>& lock, Call call) {
    Op op = call.op;
    calls.push_back(std::move(call));
    auto it = faults.find(op);
    if (it == faults.end() || it->second.second <= 0) return false;
    Fault fault = it->second.first;
    if (--it->second.second == 0) faults.erase(it);
    if (fault == Fault::kShortReply) return true;
    lock.unlock();
    if (fault == Fault::kSystemException) throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
    if (fault == Fault::kBadParam) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    throw ClientCore::DataStoreSession::TransactionSizeExceeded();
  }

  mutable std::mutex mutex;
  const size_t maxTransaction;
  std::map<std::string, std::string> table;
  std::map<Op, std::pair<Fault, int>> faults;
  std::vector<Call> calls;
  int sessions = 0;
  PortableServer::POA_var poa;
  std::vector<PortableServer::ObjectId_var> active;
};

namespace {

class SessionServant : public POA_ClientCore::DataStoreSession {
 public:
  SessionServant(std::shared_ptr<TestDataStore::State> state, int number)
      : state_(std::move(state)), number_(number) {}

  int number() const { return number_; }

  void get(const ClientCore::StringList& keys,
           ClientCore::DataStoreSession::ValueList_out values) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    TestDataStore::Call call{Op::kGet, number_, {}, {}};
    for (CORBA::ULong i = 0; i < keys.length(); ++i) call.keys.push_back(keys[i].in());
    const bool shortReply = state_->enter(lock, call);
    auto* list = new ClientCore::DataStoreSession::ValueList;
    list->length(shortReply && keys.length() > 0 ? keys.length() - 1 : keys.length());
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      auto it = state_->table.find(call.keys[i]);
      (*list)[i].valid = it != state_->table.end();
      (*list)[i].data = it != state_->table.end() ? it->second.c_str() : "";
    }
    values = list;
  }

  void set(const ClientCore::DataStoreSession::EntryList& entries) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    TestDataStore::Call call{Op::kSet, number_, {}, {}};
    for (CORBA::ULong i = 0; i < entries.length(); ++i) {
      call.entries.push_back({entries[i].key.in(), entries[i].data.in(), entries[i].expir});
    }
    state_->enter(lock, call);
    checkSize(entries.length());
    for (const auto& e : call.entries) pending_.push_back({false, e.key, e.data});
  }

  void remove(const ClientCore::StringList& keys) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    TestDataStore::Call call{Op::kRemove, number_, {}, {}};
    for (CORBA::ULong i = 0; i < keys.length(); ++i) call.keys.push_back(keys[i].in());
    state_->enter(lock, call);
    checkSize(keys.length());
    for (const auto& key : call.keys) pending_.push_back({true, key, ""});
  }

  void commit() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->enter(lock, {Op::kCommit, number_, {}, {}});
    for (const Update& u : pending_) {
      if (u.remove) {
        state_->table.erase(u.key);
      } else {
        state_->table[u.key] = u.data;
      }
    }
    pending_.clear();
  }

  void abort() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->enter(lock, {Op::kAbort, number_, {}, {}});
    pending_.clear();
  }

 private:
  // REQUIRES: state_->mutex held.
  void checkSize(CORBA::ULong more) {
    if (pending_.size() + more > state_->maxTransaction) {
      throw ClientCore::DataStoreSession::TransactionSizeExceeded();
    }
  }

  std::shared_ptr<TestDataStore::State> state_;
  const int number_;
  std::vector<Update> pending_;  // guarded by state_->mutex
};

class DataStoreServant : public POA_ClientCore::DataStore {
 public:
  explicit DataStoreServant(std::shared_ptr<TestDataStore::State> state)
      : state_(std::move(state)) {}

  void checkDataFile() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->enter(lock, {Op::kCheckDataFile, 0, {}, {}});
  }

  ClientCore::DataStoreSession_ptr startSession() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->enter(lock, {Op::kStartSession, 0, {}, {}});
    int number = ++state_->sessions;
    SessionServant* servant = new SessionServant(state_, number);
    PortableServer::ObjectId_var id = state_->poa->activate_object(servant);
    servant->_remove_ref();  // the POA holds the servant now
    CORBA::Object_var obj = state_->poa->id_to_reference(id);
    state_->active.emplace_back(id._retn());
    return ClientCore::DataStoreSession::_narrow(obj);
  }

  void endSession(ClientCore::DataStoreSession_ptr session) override {
    int number = 0;
    if (!CORBA::is_nil(session)) {
      try {
        PortableServer::ServantBase_var servant = state_->poa->reference_to_servant(session);
        auto* s = dynamic_cast<SessionServant*>(servant.in());
        if (s != nullptr) number = s->number();
      } catch (const CORBA::Exception&) {
        number = -1;  // not one of ours, or no longer active
      }
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->enter(lock, {Op::kEndSession, number, {}, {}});
  }

 private:
  std::shared_ptr<TestDataStore::State> state_;
};

}  // namespace

TestDataStore::TestDataStore(size_t maxTransaction)
    : state_(std::make_shared<State>(maxTransaction)) {
  state_->poa = resolve_initial<PortableServer::POA>("RootPOA");
  PortableServer::POAManager_var manager = state_->poa->the_POAManager();
  manager->activate();
  DataStoreServant* servant = new DataStoreServant(state_);
  PortableServer::ObjectId_var id = state_->poa->activate_object(servant);
  servant->_remove_ref();
  state_->active.emplace_back(id._retn());
}

TestDataStore::~TestDataStore() {
  std::vector<PortableServer::ObjectId_var> active;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    active.swap(state_->active);
  }
  for (auto& id : active) {
    try {
      state_->poa->deactivate_object(id);
    } catch (const CORBA::Exception&) {
      // Already gone: nothing to undo.
    }
  }
}

ClientCore::DataStore_ptr TestDataStore::reference() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  CORBA::Object_var obj = state_->poa->id_to_reference(state_->active.front());
  return ClientCore::DataStore::_narrow(obj);
}

bool TestDataStore::bind(const std::string& name) const {
  ClientCore::DataStore_var ref = reference();
  return register_object(name, ref);
}

void TestDataStore::injectFault(Op op, Fault fault, int count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults[op] = {fault, count};
}

std::vector<TestDataStore::Call> TestDataStore::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

std::vector<TestDataStore::Call> TestDataStore::calls(Op op) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Call> out;
  for (const Call& c : state_->calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void TestDataStore::clearCalls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.clear();
}

int TestDataStore::sessionsStarted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sessions;
}

std::map<std::string, std::string> TestDataStore::committed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->table;
}

void TestDataStore::put(const std::string& key, const std::string& data) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->table[key] = data;
}

}  // namespace qel_test
