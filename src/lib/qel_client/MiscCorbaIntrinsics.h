// The Python module _MiscCorba: signalEvent(channel, type, value) pushes a
// ClientCore::Event in an Any on the named event channel, through one
// GenericChannelPush with caching on. The result is always None: a failed
// push is logged, never raised.
//
// init() registers the module and runs its start-up text, which installs
// qel.embedded.MiscCorbaInterfaceImpl.InterfaceImpl() as
// qel.MiscCorbaInterface.interface. Strings are encoded from str as UTF-8
// with "surrogateescape" (see DataStoreIntrinsics).
//
// Thread-safety: REQUIRES the caller holds the GIL; the pusher is shared by
// every caller of signalEvent, which the GIL serialises.
#ifndef QEL_CLIENT_MISCCORBAINTRINSICS_H_
#define QEL_CLIENT_MISCCORBAINTRINSICS_H_

#include "qel_util/python.h"

namespace QEL_Client {

class GenericChannelPush;

class MiscCorbaIntrinsics {
 public:
  static void init();
  // Does nothing.
  static void uninit();

  static PyObject* signalEvent_(PyObject* self, PyObject* args);

 private:
  static GenericChannelPush channelPusher_;
};

}  // namespace QEL_Client

#endif  // QEL_CLIENT_MISCCORBAINTRINSICS_H_
