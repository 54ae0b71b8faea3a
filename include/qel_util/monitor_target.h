// The monitor target: a CORBA servant that serves the value table, bound in
// the naming service under the application's name. tools/qel_monitor reads
// it.
#ifndef QEL_UTIL_MONITOR_TARGET_H_
#define QEL_UTIL_MONITOR_TARGET_H_

#include <string>

namespace QEL_Corba {

class MonitorTarget_impl {
 public:
  // Activates the servant in the root POA and binds it as `name`. Throws
  // qel_util::InitException when that fails.
  static void init(const std::string& name);
  // Deactivates the servant. Safe when init never ran; never throws.
  static void destroy();
};

}  // namespace QEL_Corba

#endif  // QEL_UTIL_MONITOR_TARGET_H_
