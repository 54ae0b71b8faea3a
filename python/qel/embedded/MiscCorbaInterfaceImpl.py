"""The event interface of the daemons: delegates to their _MiscCorba."""


class InterfaceImpl:
    def __init__(self):
        import _MiscCorba
        self._module = _MiscCorba

    def signalEvent(self, channel, type, value):
        return self._module.signalEvent(channel, type, value)
