#!/usr/bin/env python3
"""Runs a command, then prints its wall time and peak resident memory: "wall=S rss_kib=K"."""
import resource
import subprocess
import sys
import time

start = time.monotonic()
code = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL if "--quiet" in sys.argv[:1] else None)
wall = time.monotonic() - start
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"wall={wall:.3f} rss_kib={rss} code={code}")
sys.exit(code)
