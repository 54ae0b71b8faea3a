// The process's table of monitored values, served by the monitor target.
//
// A value is either a long that the owner keeps alive and updates (read
// through the pointer whenever asked, with a relaxed atomic load: owners
// update it with __atomic builtins or from one thread) or a function that
// computes the text. Thread-safe. Values are rendered under the table's
// lock, so removeValue() returning means the pointer is no longer read; a
// value function must therefore not call the table itself.
#ifndef QEL_UTIL_VALUE_TABLE_H_
#define QEL_UTIL_VALUE_TABLE_H_

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QEL_Corba {

class ValueTable {
 public:
  typedef std::string (*ValueFunction)(const std::string& name);

  // The process's table; belongs to the library.
  static ValueTable* instance();

  // Adds or replaces `name`. `value` must stay valid until removeValue.
  void addValue(const std::string& name, const long* value);
  void addValue(const std::string& name, ValueFunction function);
  // Removes `name`; nothing happens when it is absent.
  void removeValue(const std::string& name);

  // The current text of `name`; false when absent.
  bool getValue(const std::string& name, std::string& text) const;
  // All names with their current texts, sorted by name.
  std::vector<std::pair<std::string, std::string>> getAll() const;

 private:
  struct Entry {
    const long* pointer = nullptr;
    ValueFunction function = nullptr;
  };
  static std::string render_(const std::string& name, const Entry& entry);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> values_;
};

}  // namespace QEL_Corba

#endif  // QEL_UTIL_VALUE_TABLE_H_
