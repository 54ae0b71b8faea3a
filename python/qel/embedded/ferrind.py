"""Per-message namespaces for the Python code that ferrind receives.

ferrind calls these three functions for every message, on its execution
thread:

  _createMsgNamespace(receiverId, msgId)   when the message starts
  _runCmdString(receiverId, msgId, code)   for each command segment: source
                                           bytes, source text or a code
                                           object
  _destroyMsgNamespace(receiverId, msgId)  when the message ends or aborts

Each message runs in a dictionary of its own, which also holds `receiverId`
and `msgId`, so the code can name its own message to `_ferrind`. Errors of
the code (SystemExit included) propagate to ferrind, which aborts the
message. A message may abort itself from its own code: its namespace is
forgotten at once but stays usable until that code returns.
"""

import builtins

_namespaces = {}


def _newNamespace(receiverId, msgId):
    return {
        "__name__": "__ferrind_msg__",
        "__builtins__": builtins,
        "receiverId": receiverId,
        "msgId": msgId,
    }


def _createMsgNamespace(receiverId, msgId):
    _namespaces[(receiverId, msgId)] = _newNamespace(receiverId, msgId)


def _runCmdString(receiverId, msgId, code):
    namespace = _namespaces.get((receiverId, msgId))
    if namespace is None:
        # The create failed or was never seen: the message runs all the same.
        namespace = _newNamespace(receiverId, msgId)
        _namespaces[(receiverId, msgId)] = namespace
    if isinstance(code, (bytes, str)):
        # Bytes are decoded as Python decodes a source file: UTF-8 unless
        # a coding declaration in the first two lines names another.
        code = compile(code, "<msg %d:%d>" % (receiverId, msgId & 0xFFFFFFFF), "exec")
    elif not isinstance(code, type(_runCmdString.__code__)):
        raise TypeError("a command must be source or a code object, not %s"
                        % type(code).__name__)
    exec(code, namespace)


def _destroyMsgNamespace(receiverId, msgId):
    _namespaces.pop((receiverId, msgId), None)
