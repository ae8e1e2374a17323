#!/usr/bin/env python3
"""Runs a command, then prints its wall time and peak resident memory: "wall=S rss_kib=K code=C".

measure.py [--quiet] COMMAND...   (--quiet: the command's standard output is discarded)"""
import resource
import subprocess
import sys
import time

args = sys.argv[1:]
quiet = bool(args) and args[0] == "--quiet"
if quiet:
    args = args[1:]
start = time.monotonic()
code = subprocess.call(args, stdout=subprocess.DEVNULL if quiet else None)
wall = time.monotonic() - start
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"wall={wall:.3f} rss_kib={rss} code={code}")
sys.exit(code)
