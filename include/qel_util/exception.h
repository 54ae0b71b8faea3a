// Exception classes shared by every program.
//
// Every exception carries the source file that raised it, the line, a message
// and a type name. Mains catch qel_util::BaseException by reference and log
// where() then what(). Raise by value, catch by reference:
//
//   throw qel_util::InitException(__FILE__, __LINE__, "no config file specified");
//
// Copies are independent: a copy's texts stay valid after the original is gone.
#ifndef QEL_UTIL_EXCEPTION_H_
#define QEL_UTIL_EXCEPTION_H_

#include <string>

namespace qel_util {

class BaseException {
 public:
  // `file` may be a full path; only its base name is kept.
  BaseException(const std::string& file, unsigned line, const std::string& message,
                const std::string& type);
  BaseException(const BaseException& other) = default;
  BaseException& operator=(const BaseException&) = delete;
  virtual ~BaseException() {}

  // The message text. Valid while this object lives.
  virtual const char* what() const;
  // "<file>:<line> (<type>)". Valid while this object lives.
  virtual const char* where() const;

  const std::string& type() const { return type_; }

 private:
  std::string where_;
  std::string message_;
  unsigned line_;
  std::string type_;
};

// Common base of start-up failures and dropped received messages. Never
// raised by itself.
class Exception : public BaseException {
 public:
  Exception(const std::string& file, unsigned line, const std::string& message,
            const std::string& type)
      : BaseException(file, line, message, type) {}
  ~Exception() override {}
};

// A start-up step that cannot be completed.
class InitException : public Exception {
 public:
  InitException(const std::string& file, unsigned line, const std::string& message)
      : Exception(file, line, message, "InitException") {}
  ~InitException() override {}
};

// A broken invariant: a programming error.
class Bug : public BaseException {
 public:
  Bug(const std::string& file, unsigned line, const std::string& message)
      : BaseException(file, line, message, "Bug") {}
  ~Bug() override {}
};

// A failed switch of the effective user id.
class Panic : public BaseException {
 public:
  Panic(const std::string& file, unsigned line, const std::string& message)
      : BaseException(file, line, message, "Panic") {}
  ~Panic() override {}
};

}  // namespace qel_util

#endif  // QEL_UTIL_EXCEPTION_H_
