// Intrusive reference counting.
//
// A RefCountBase starts with one reference, the creator's. remove_ref() that
// brings the count to zero deletes the object through its virtual destructor.
// Counts change atomically: an object may be released on two threads (a
// queued command is dropped by its creator and by the thread that ran it).
//
// AutoRefCount<T> holds one reference. Made from a raw pointer it takes over
// the creator's reference without adding one; copies add one; destruction and
// reassignment drop one. A holder itself is used by one thread at a time.
#ifndef QEL_UTIL_REF_COUNT_H_
#define QEL_UTIL_REF_COUNT_H_

#include <atomic>
#include <utility>

namespace qel_util {

class RefCountBase {
 public:
  RefCountBase() : count_(1) {}
  RefCountBase(const RefCountBase&) = delete;
  RefCountBase& operator=(const RefCountBase&) = delete;
  virtual ~RefCountBase() {}

  void add_ref() { count_.fetch_add(1, std::memory_order_relaxed); }
  void remove_ref() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // For tests and diagnostics only; the value may be stale at once.
  long refCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> count_;
};

template <class T>
class AutoRefCount {
 public:
  AutoRefCount() : ptr_(nullptr) {}
  // Takes over one reference that the caller owns (a new object's creator
  // reference); adds none.
  explicit AutoRefCount(T* ptr) : ptr_(ptr) {}
  AutoRefCount(const AutoRefCount& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) add_ref_(ptr_);
  }
  // Holders of a derived type convert to holders of a base type.
  template <class U>
  AutoRefCount(const AutoRefCount<U>& other) : ptr_(other.get()) {  // NOLINT
    if (ptr_ != nullptr) add_ref_(ptr_);
  }
  AutoRefCount(AutoRefCount&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  AutoRefCount& operator=(AutoRefCount other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  virtual ~AutoRefCount() {
    if (ptr_ != nullptr) remove_ref_(ptr_);
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Drops the held reference, if any, and holds nothing.
  void reset() { AutoRefCount().swap(*this); }
  void swap(AutoRefCount& other) noexcept { std::swap(ptr_, other.ptr_); }

 protected:
  virtual void add_ref_(T* ptr) { ptr->add_ref(); }
  virtual void remove_ref_(T* ptr) { ptr->remove_ref(); }

 private:
  T* ptr_;
};

}  // namespace qel_util

#endif  // QEL_UTIL_REF_COUNT_H_
