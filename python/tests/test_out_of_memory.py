"""Running out of memory inside the engine ends the process with a last line."""

import os
import subprocess
import sys
import textwrap


def test_out_of_memory_ends_the_process_with_a_last_line_on_standard_error():
    # The name is made before the limit is set; copying it into the interning
    # table is then the engine's allocation that fails.
    script = textwrap.dedent(
        """
        import resource
        import kavix_python

        name = "n" * (512 << 20)
        with open("/proc/self/statm") as statm:
            pages = int(statm.read().split()[0])
        in_use = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), resource.RLIM_INFINITY))
        kavix_python.Formula.gt(name, 1)
        print("not reached")
        """
    )
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ), timeout=60
    )
    assert run.returncode != 0
    assert "not reached" not in run.stdout
    assert run.stderr.endswith("kavix_python: memory allocation failed, aborting\n")
