// DataMap: the data store's in-memory table of keys and string values.
//
// A key may carry a static value (from the static file) and a dynamic value
// (from committed transactions, a replayed log or the data file). A dynamic
// value may carry an absolute expiration (32-bit seconds, 0 = never); once
// the current second reaches it the key reads as its static value, or as
// absent, and removeExpired() later drops the dynamic value. A value that
// begins with "&" names another key whose value get() returns instead (one
// level only).
//
// One process-wide instance, created by init() and destroyed by uninit().
// Thread-safety: none of its own. Every caller holds the store lock
// (StoreLock.h) for the whole of its work: all of it to change the table,
// at least its table mutex to read it; the operations call one another
// freely. The four monitoring values may be read at any time while the
// table exists, with no part of the store lock: they read values that the
// table's writers publish atomically.
#ifndef HOLMD_DATAMAP_H_
#define HOLMD_DATAMAP_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

class DataMap {
 public:
  struct Entry;
  typedef std::map<std::string, Entry> Table;
  // (expiration, key), ordered by expiration, then key byte by byte.
  typedef std::set<std::pair<int32_t, std::string>> ExpiryIndex;

  struct Entry {
    bool hasStatic = false;
    bool hasDynamic = false;
    std::string staticValue;
    std::string value;  // equals staticValue when there is no dynamic value
    int32_t expiration = 0;
    ExpiryIndex::iterator expiryIt;  // valid only while expiration != 0
  };

  // Creates the table and loads the static, then the data file. Throws
  // qel_util::Bug when it exists already, qel_util::InitException when a
  // file exists but can't be read or is not a regular file, or when a
  // damaged data file can't be kept aside (the table is then not created, so
  // nothing can later overwrite the file).
  static void init();
  // Saves the data file, then destroys the table; returns whether the save
  // succeeded. Throws qel_util::Bug when there is none.
  static bool uninit();
  // Destroys the table without saving it, for a start-up that failed: the
  // data file and the transaction log still hold everything the table does,
  // and a save could only create a data file where there was none. Throws
  // qel_util::Bug when there is no table.
  static void discard();
  // The table, or null outside init()..uninit().
  static DataMap* instance();
  // The "DataMap.Size" monitoring value: size() as "%d", as last published
  // by a change of the table. Needs no lock.
  static std::string sizeText(const std::string& name);

  DataMap(const DataMap&) = delete;
  DataMap& operator=(const DataMap&) = delete;

  // Reads `key`, following one "&" alias. False when not found (the key or
  // the alias target absent, or expired without a static value); `value` is
  // then untouched by the failing lookup.
  bool get(const std::string& key, std::string& value);
  // Reads `key` without alias resolution.
  bool lookup(const std::string& key, std::string& value);
  // Writes a dynamic value as of now (stamps timeLastSet).
  void set(const std::string& key, const std::string& value, int32_t expiration);
  // Writes a dynamic value as of `now`: an already expired write drops the
  // key's dynamic value (or creates nothing).
  void setAt(const std::string& key, const std::string& value, int32_t expiration,
             int64_t now);
  // Drops the dynamic value of `key`; a static value stays in force.
  void remove(const std::string& key);
  // Installs a static value, replacing the whole entry. Only while loading.
  void setStatic(const std::string& key, const std::string& value);
  // Number of keys, static-only keys included.
  size_t size() const { return entries_.size(); }
  // One expiration run: removes at most getExpirCheckLimit() expired keys,
  // those that expired first (ties in key order).
  void removeExpired();

  // Empties the table, then loads the static file and the data file.
  // Throws qel_util::InitException as init() does.
  void load();
  void loadStaticFile();
  // Loads every readable record of the data file. When it meets damage (a
  // record cut short, an expiration that is not a decimal number, a last
  // record without its line feed) it logs it at critical level and keeps the
  // file as it is under "<name>.damaged.<seconds>" (DamagedFile.h), so the
  // next save can't destroy the only copy.
  void loadDataFile();
  // Writes the data file (through "<name>.tmp", synced, renamed, folder
  // synced). True when the data file now durably holds the table.
  bool save();

  // For tests: the whole table and index.
  const Table& entries() const { return entries_; }
  const ExpiryIndex& expiryIndex() const { return expiryIndex_; }
  long timeLastGet() const { return __atomic_load_n(&timeLastGet_, __ATOMIC_RELAXED); }
  long timeLastSet() const { return __atomic_load_n(&timeLastSet_, __ATOMIC_RELAXED); }
  long timeLastRemove() const { return __atomic_load_n(&timeLastRemove_, __ATOMIC_RELAXED); }

 private:
  DataMap();
  ~DataMap();

  void eraseEntry(Table::iterator position);
  void setExpiration(Table::iterator position, int32_t expiration);
  void startExpirationScan();
  bool nextExpired(std::string& key);
  static void stamp(long* field, int64_t now);
  // Publishes size() for sizeText(). Called after every change of the
  // number of keys.
  void publishSize();

  static DataMap* instance_;
  static std::atomic<long> publishedSize_;

  long timeLastGet_;
  long timeLastSet_;
  long timeLastRemove_;
  Table entries_;
  ExpiryIndex expiryIndex_;
  ExpiryIndex::iterator scanIt_;
};

#endif  // HOLMD_DATAMAP_H_
