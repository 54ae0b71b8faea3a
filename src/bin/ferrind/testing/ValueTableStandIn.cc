// A minimal value table for tests, linked while the CORBA helper layer has
// none of its own.
#include "qel_util/value_table.h"

namespace QEL_Corba {

ValueTable* ValueTable::instance() {
  static ValueTable table;
  return &table;
}

void ValueTable::addValue(const std::string& name, const long* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[name] = Entry{value, nullptr};
}

void ValueTable::addValue(const std::string& name, ValueFunction function) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[name] = Entry{nullptr, function};
}

void ValueTable::removeValue(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(name);
}

std::string ValueTable::render_(const std::string& name, const Entry& entry) {
  if (entry.function != nullptr) return entry.function(name);
  return std::to_string(__atomic_load_n(entry.pointer, __ATOMIC_RELAXED));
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
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& entry : values_) all.emplace_back(entry.first, render_(entry.first, entry.second));
  return all;
}

}  // namespace QEL_Corba
