#include "qel_client/MiscCorbaIntrinsics.h"

#include <string>

#include "ClientCore/Event.hh"
#include "qel_client/GenericChannelPush.h"
#include "qel_client/python_text.h"
#include "qel_util/log.h"

namespace QEL_Client {

GenericChannelPush MiscCorbaIntrinsics::channelPusher_(true);

namespace {

const char kStartUp[] =
    "import qel.MiscCorbaInterface\n"
    "from qel.embedded.MiscCorbaInterfaceImpl import InterfaceImpl\n"
    "qel.MiscCorbaInterface.interface = InterfaceImpl()\n";

PyMethodDef methods[] = {
    {"signalEvent", MiscCorbaIntrinsics::signalEvent_, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void MiscCorbaIntrinsics::init() {
  if (qel_util::Python::registerModule("_MiscCorba", methods) == nullptr) return;
  std::string error;
  if (!qel_util::Python::runString(kStartUp, nullptr, &error)) {
    qel_util::Log::primary().error("_MiscCorba start-up text failed: %s", error.c_str());
  }
}

void MiscCorbaIntrinsics::uninit() {}

PyObject* MiscCorbaIntrinsics::signalEvent_(PyObject*, PyObject* args) {
  PyObject* channelObj = nullptr;
  PyObject* typeObj = nullptr;
  PyObject* valueObj = nullptr;
  if (!PyArg_ParseTuple(args, "UUU", &channelObj, &typeObj, &valueObj)) return nullptr;
  std::string channel, type, value;
  if (!textFromPython(channelObj, &channel) || !textFromPython(typeObj, &type) ||
      !textFromPython(valueObj, &value)) {
    return nullptr;
  }
  // A failed push is never reported to Python; an exception the pusher lets
  // through must not unwind into the interpreter either.
  try {
    ClientCore::Event event;
    event.type = type.c_str();
    event.value = value.c_str();
    CORBA::Any any;
    any <<= event;
    channelPusher_.push(channel, any);
  } catch (const CORBA::Exception& e) {
    qel_util::Log::primary().error("Event push on %s failed: %s", channel.c_str(), e._name());
  } catch (...) {
    qel_util::Log::primary().error("Event push on %s failed", channel.c_str());
  }
  return qel_util::Python::none();
}

}  // namespace QEL_Client
