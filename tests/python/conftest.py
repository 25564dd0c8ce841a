import os

# Every pass and every reader's clean-up checks, in the tests, that each input
# reference of a layer has its edge and each edge its reference.
os.environ.setdefault("OVM_CHECK_WIRING", "1")
