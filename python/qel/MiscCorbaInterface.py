"""Event pushing, independent of how a process reaches the event service.

A process that can push events installs an object as `interface` (the
daemons install qel.embedded.MiscCorbaInterfaceImpl.InterfaceImpl).
"""

interface = None


def signalEvent(channel, type, value):
    """Pushes an event of `type` with `value` on the event channel `channel`."""
    if interface is None:
        raise RuntimeError("no event interface installed")
    return interface.signalEvent(channel, type, value)
