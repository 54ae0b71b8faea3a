// Runs a program's configuration file.
//
// The program first registers its `_config` module (with the interpreter
// started and the GIL held); Configuration::init then runs the file as Python
// in a fresh __main__-like namespace. Any Python error, SystemExit included,
// becomes an InitException whose message holds the Python error text; the
// process is never ended by the file.
#ifndef QEL_UTIL_CONFIGURATION_H_
#define QEL_UTIL_CONFIGURATION_H_

#include <string>

namespace qel_util {

class Configuration {
 public:
  // Throws InitException when the file can't be read or raises.
  static void init(const std::string& path);
  // Throws the InitException of init() when the file can't be read (it is
  // missing, not a regular file, unreadable); runs nothing.
  static void checkReadable(const std::string& path);
  // The application name the configuration set, or "".
  static std::string getAppName();
  static void setAppName(const std::string& name);
};

}  // namespace qel_util

#endif  // QEL_UTIL_CONFIGURATION_H_
