"""What the benchmarks that measure one call in a child interpreter share: an agent
on the scripted provider, and the process's memory around the call."""

from __future__ import annotations

import os


def scripted_session(base_url: str):
    """A permissive session in the working directory on the scripted provider at `base_url`."""
    import rir_uruz

    hcl = (
        'default_model = "openai/gpt-4o"\nproviders {\n  name = "openai"\n  api_key = "bench-key"\n'
        f'  base_url = "{base_url}"\n  models {{\n    id = "gpt-4o"\n  }}\n}}\n'
    )
    return rir_uruz.Agent.create(hcl).session(os.getcwd(), permissive=True)


def kib(field: str) -> int:
    """A field of /proc/self/status, in KiB ("VmRSS:", "VmHWM:")."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    raise RuntimeError(field)


def start_peak() -> int:
    """Resets the peak resident size to the current one and returns it in bytes:
    `peak_growth` then gives how far the process grew past it."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return kib("VmRSS:") << 10


def peak_growth(start: int) -> int:
    return (kib("VmHWM:") << 10) - start
