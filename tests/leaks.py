"""A leak loop: a call repeated many times must leave the interpreter's block count flat."""
import sys


def assert_flat(run, calls=2000, slack=500):
    """Run `run` `calls` times after a warm-up; one leaked object per call would exceed `slack`."""
    for _ in range(200):
        run()
    before = sys.getallocatedblocks()
    for _ in range(calls):
        run()
    grown = sys.getallocatedblocks() - before
    assert grown < slack, f"{grown} blocks kept over {calls} calls"
