"""The data store interface of the daemons: delegates to their _datastore."""


class InterfaceImpl:
    def __init__(self):
        import _datastore
        self._module = _datastore

    def get(self, keys, cache=None):
        return self._module.get(keys, cache)

    def set(self, entries):
        return self._module.set(entries)

    def remove(self, keys):
        return self._module.remove(keys)

    def commit(self):
        return self._module.commit()

    def abort(self):
        return self._module.abort()

    def clearCache(self):
        return self._module.clearCache()

    def enableCaching(self, enabled):
        return self._module.enableCaching(enabled)
