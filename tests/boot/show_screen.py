"""Boots the production kernel headless and prints its text screen once start-up ends."""
import sys

from harness import Machine

with Machine(kernel='mirast') as m:
    print(m.wait_screen(r'panic').rstrip())
sys.exit(0)
