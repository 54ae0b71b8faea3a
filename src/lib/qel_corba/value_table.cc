#include "qel_util/value_table.h"

namespace QEL_Corba {

ValueTable* ValueTable::instance() {
  static ValueTable* table = new ValueTable;  // Lives until exit, used by ORB threads.
  return table;
}

void ValueTable::addValue(const std::string& name, const long* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = values_[name];
  entry.pointer = value;
  entry.function = nullptr;
}

void ValueTable::addValue(const std::string& name, ValueFunction function) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = values_[name];
  entry.pointer = nullptr;
  entry.function = function;
}

void ValueTable::removeValue(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(name);
}

bool ValueTable::getValue(const std::string& name, std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return false;
  text = render_(name, it->second);
  return true;
}

std::vector<std::pair<std::string, std::string>> ValueTable::getAll() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(values_.size());
  for (const auto& item : values_) result.emplace_back(item.first, render_(item.first, item.second));
  return result;
}

// Runs under the lock, so a pointer is never read after removeValue returned.
std::string ValueTable::render_(const std::string& name, const Entry& entry) {
  if (entry.pointer != nullptr) return std::to_string(__atomic_load_n(entry.pointer, __ATOMIC_RELAXED));
  if (entry.function != nullptr) return entry.function(name);
  return std::string();
}

}  // namespace QEL_Corba
