# Example configuration of holmd, the data store daemon.
#
# Run as:  holmd [ORB options] holmd.conf.py
# for instance
#   holmd -ORBInitRef NameService=corbaloc::127.0.0.1:2809/NameService \
#         -ORBendPoint giop:tcp:127.0.0.1: holmd.conf.py
#
# Every call below sets one setting; a setting not named keeps its default.
# Relative file names are taken from the folder holmd was started in.
import _config

# Most updates and removals one transaction may queue before it commits
# (default 100).
_config.setMaxTransactionSize(100)

# Most expired keys one expiration run removes (default 5).
_config.setExpirCheckLimit(5)

# Seconds between two folds of the transaction log into the data file, and
# between two expiration runs (defaults 600; 0 never runs the job).
_config.setLogTruncateFrequency(600)
_config.setExpirationFrequency(600)

# The data file (rewritten on every save), the transaction log (appended on
# every commit, removed by each fold) and the read-only static file of
# default values.
_config.setDataFileName("ds.dat")
_config.setLogFileName("ds.log")
_config.setStaticFileName("ds.stat")
