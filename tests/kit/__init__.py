"""The test kit: what the Python tests, the soak and the scripts share.

    env        the programs under test, from the environment CMake gives every test
    waits      bounded waits on a condition, and stopping a process
    netns      private network namespaces and the link emulator between two of them
    patchd     tolvane-patchd started and waited for; what it did, as events
    servers    test servers on threads: scripted conversations, the patch port's lock
    records    the stub game's record of its starts, from either stub
    proc       a process's CPU time and peak memory, and Windows programs' pids under Wine
    wine       Windows programs under a wine-session: reg.exe, the probe, screenshots
    connector  the connector under test, the Linux build or tolvane.exe under Wine, one driver
    case       the unittest case: a game directory, a registry, runs of the connector

Tests import it as `kit` (CMake puts tests/ on PYTHONPATH; the scripts do the same).
"""
