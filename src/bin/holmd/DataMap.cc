#include "DataMap.h"

#include <cstdio>

#include "Clock.h"
#include "Config.h"
#include "Expiration.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/value_table.h"

DataMap* DataMap::instance_ = nullptr;
std::atomic<long> DataMap::publishedSize_{0};

namespace {

const char kTimeLastGet[] = "DataMap.TimeLastGet";
const char kTimeLastSet[] = "DataMap.TimeLastSet";
const char kTimeLastRemove[] = "DataMap.TimeLastRemove";
const char kSize[] = "DataMap.Size";

}  // namespace

void DataMap::init() {
  if (instance_ != nullptr) throw qel_util::Bug("DataMap", 58, "DataMap already inited");
  instance_ = new DataMap();
  try {
    instance_->load();
  } catch (...) {
    delete instance_;
    instance_ = nullptr;
    throw;
  }
}

bool DataMap::uninit() {
  if (instance_ == nullptr) throw qel_util::Bug("DataMap", 67, "DataMap not inited");
  const bool saved = instance_->save();
  discard();
  return saved;
}

void DataMap::discard() {
  if (instance_ == nullptr) throw qel_util::Bug("DataMap", 67, "DataMap not inited");
  delete instance_;
  instance_ = nullptr;
}

DataMap* DataMap::instance() { return instance_; }

// Reads no part of the table: the value table calls this on its readers'
// threads, holding its own lock and none of the store lock.
std::string DataMap::sizeText(const std::string& /*name*/) {
  char text[32];
  std::snprintf(text, sizeof text, "%d",
                static_cast<int>(publishedSize_.load(std::memory_order_relaxed)));
  return text;
}

DataMap::DataMap() : scanIt_(expiryIndex_.end()) {
  publishSize();
  int64_t t = holmd::now();
  timeLastGet_ = timeLastSet_ = timeLastRemove_ = static_cast<long>(t);
  QEL_Corba::ValueTable* table = QEL_Corba::ValueTable::instance();
  table->addValue(kTimeLastGet, &timeLastGet_);
  table->addValue(kTimeLastSet, &timeLastSet_);
  table->addValue(kTimeLastRemove, &timeLastRemove_);
  table->addValue(kSize, &DataMap::sizeText);
}

// The entries point into this object: withdraw them so that no reader of the
// value table can follow a pointer into a destroyed table.
DataMap::~DataMap() {
  QEL_Corba::ValueTable* table = QEL_Corba::ValueTable::instance();
  table->removeValue(kTimeLastGet);
  table->removeValue(kTimeLastSet);
  table->removeValue(kTimeLastRemove);
  table->removeValue(kSize);
}

void DataMap::stamp(long* field, int64_t now) {
  __atomic_store_n(field, static_cast<long>(now), __ATOMIC_RELAXED);
}

void DataMap::publishSize() {
  publishedSize_.store(static_cast<long>(entries_.size()), std::memory_order_relaxed);
}

bool DataMap::lookup(const std::string& key, std::string& value) {
  int64_t t = holmd::now();
  stamp(&timeLastGet_, t);
  Table::const_iterator it = entries_.find(key);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  bool expired = holmd::isExpired(entry.expiration, t);
  if (expired && !entry.hasStatic) return false;
  value = expired ? entry.staticValue : entry.value;
  return true;
}

bool DataMap::get(const std::string& key, std::string& value) {
  bool found = lookup(key, value);
  if (found && !value.empty() && value[0] == '&') {
    std::string alias = value.substr(1);
    found = lookup(alias, value);
  }
  return found;
}

void DataMap::set(const std::string& key, const std::string& value, int32_t expiration) {
  int64_t t = holmd::now();
  stamp(&timeLastSet_, t);
  setAt(key, value, expiration, t);
}

void DataMap::setAt(const std::string& key, const std::string& value, int32_t expiration,
                    int64_t now) {
  bool expired = holmd::isExpired(expiration, now);
  Table::iterator it = entries_.lower_bound(key);
  if (it == entries_.end() || it->first != key) {
    if (expired) return;
    it = entries_.emplace_hint(it, key, Entry());
    publishSize();
    it->second.hasDynamic = true;
    it->second.value = value;
    setExpiration(it, expiration);
    return;
  }
  if (expired) {
    eraseEntry(it);
    return;
  }
  Entry& entry = it->second;
  if (entry.expiration != 0) expiryIndex_.erase(entry.expiryIt);
  entry.value = value;
  entry.hasDynamic = true;
  setExpiration(it, expiration);
}

void DataMap::setExpiration(Table::iterator position, int32_t expiration) {
  Entry& entry = position->second;
  entry.expiration = expiration;
  if (expiration == 0) return;
  entry.expiryIt = expiryIndex_.emplace(expiration, position->first).first;
}

void DataMap::remove(const std::string& key) {
  stamp(&timeLastRemove_, holmd::now());
  Table::iterator it = entries_.find(key);
  if (it != entries_.end()) eraseEntry(it);
}

void DataMap::eraseEntry(Table::iterator position) {
  Entry& entry = position->second;
  if (entry.expiration != 0) {
    // Keep an expiration scan's cursor valid even if its current pair goes.
    if (scanIt_ == entry.expiryIt) ++scanIt_;
    expiryIndex_.erase(entry.expiryIt);
  }
  if (!entry.hasStatic) {
    entries_.erase(position);
    publishSize();
    return;
  }
  entry.value = entry.staticValue;
  entry.expiration = 0;
  entry.hasDynamic = false;
}

void DataMap::setStatic(const std::string& key, const std::string& value) {
  Entry& entry = entries_[key];
  publishSize();
  if (entry.expiration != 0) expiryIndex_.erase(entry.expiryIt);
  entry = Entry();
  entry.hasStatic = true;
  entry.staticValue = value;
  entry.value = value;
}

void DataMap::startExpirationScan() { scanIt_ = expiryIndex_.begin(); }

bool DataMap::nextExpired(std::string& key) {
  if (scanIt_ == expiryIndex_.end()) return false;
  if (static_cast<int64_t>(scanIt_->first) > holmd::now()) return false;
  key = scanIt_->second;
  ++scanIt_;
  return true;
}

void DataMap::removeExpired() {
  startExpirationScan();
  const int limit = getExpirCheckLimit();
  int removed = 0;
  std::string key;
  while (nextExpired(key)) {
    if (removed >= limit) break;
    qel_util::Log::primary().info("removing %s from data store because it is expired",
                                  key.c_str());
    DataMap::instance()->remove(key);
    ++removed;
  }
  scanIt_ = expiryIndex_.end();
}
