"""What the sanitize build changes for the tests that measure memory or fork.

That build preloads the address sanitizer into the interpreter and into every
process the interpreter starts. Its allocator holds freed memory back and its shadow
memory counts in the resident size, so a peak or a growth measured there says
nothing of the code; and it maps terabytes of address space, so no process of the
run can start under an address-space limit. The default build measures what these
tests bound; the sanitize build still runs everything else they check."""

import os

import pytest

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# For a test that cannot run at all under an address-space limit of its own or of a
# helper program it makes the engine start.
needs_address_space_limits = pytest.mark.skipif(
    UNDER_ASAN, reason="the address sanitizer preloaded into every process leaves no room for an address-space limit"
)

# For a test that forks while other threads allocate without pause. The address
# sanitizer's runtime of this toolchain (g++ 12) takes no lock of its allocator
# around a fork, so a child forked while another thread held one waits for it for
# ever at its first allocation of that size; the default build runs these tests.
forks_while_threads_allocate = pytest.mark.skipif(
    UNDER_ASAN, reason="the address sanitizer's allocator is not made safe to fork while other threads allocate"
)


# Code for a child interpreter that measures its own memory. Its usage report's
# peak (ru_maxrss) starts at the size of the process that started it, so the
# figures come from /proc: `reset_peak()` sets the peak to the present size and
# returns that size, `kib("VmHWM")` is the peak since, in KiB.
CHILD_MEMORY = """
def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return kib("VmRSS")
"""


def assert_memory_below(measured, bound, context=None):
    """Asserts that a memory figure measured by the test stays below its bound,
    except under the address sanitizer, whose figures say nothing of the code."""
    if not UNDER_ASAN:
        assert measured < bound, measured if context is None else context
