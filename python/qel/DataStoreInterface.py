"""Access to the data store, independent of how a process reaches it.

A process that offers the data store installs an object as `interface`
(the daemons install qel.embedded.DataStoreInterfaceImpl.InterfaceImpl);
the functions below delegate to it. Keys and data are str; `expir` is an
absolute time in seconds since the epoch, 0 = never.
"""

interface = None


def _impl():
    if interface is None:
        raise RuntimeError("no data store interface installed")
    return interface


def get(keys, cache=None):
    """(1, {key: data}, {missing key: None}), or (0, None) on failure."""
    return _impl().get(keys, cache)


def set(entries):
    """Queues [(key, data, expir), ...]; 1 on success, else 0."""
    return _impl().set(entries)


def remove(keys):
    """Queues the removal of the keys; 1 on success, else 0."""
    return _impl().remove(keys)


def commit():
    return _impl().commit()


def abort():
    return _impl().abort()


def clearCache():
    return _impl().clearCache()


def enableCaching(enabled):
    return _impl().enableCaching(enabled)
