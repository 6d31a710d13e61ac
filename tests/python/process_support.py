"""The processes that a test's commands start."""

# How long a test's command sleeps when it must never end by itself, in seconds:
# far beyond the test's time-out, so a run that waits for it fails the test.
LONG_SLEEP = 600


def process_gone(pid: int) -> bool:
    """Whether process `pid` has ended: gone, or a zombie nobody has reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped before the open, or while the file was being read.
        return True
