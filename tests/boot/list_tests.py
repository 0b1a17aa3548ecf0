"""Prints the ids (module.Class.method) of the tests in the boot-test module named on the
command line, one a line: the build registers a module marked for it as one test per method, so
that its slow methods run side by side instead of one after another."""
import sys
import unittest


def ids(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from ids(item)
        else:
            yield item.id()


if __name__ == '__main__':
    for test_id in ids(unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])):
        print(test_id)
