#!/usr/bin/python3
# What failed in a build folder's last ctest run: each failing test's name,
# the last lines of its output and the command that runs it alone, read from
# CTest's own logs (Testing/Temporary/LastTestsFailed.log and LastTest.log).
import re
import shlex
import sys

TAIL_LINES = 30


def outputs(log_text):
    """Each test's output in LastTest.log, by name."""
    found = {}
    pattern = re.compile(r'^\d+/\d+ Test: (.*?)\n.*?^Output:\n-+\n(.*?)^<end of output>', re.M | re.S)
    for m in pattern.finditer(log_text):
        found[m.group(1)] = m.group(2)
    return found


def main():
    if len(sys.argv) != 2:
        print('usage: failed_tests.py BUILD-FOLDER', file=sys.stderr)
        return 2
    build = sys.argv[1]
    temp = build + '/Testing/Temporary/'
    try:
        with open(temp + 'LastTestsFailed.log', encoding='utf-8', errors='replace') as f:
            failed = [line.split(':', 1)[1].strip() for line in f if ':' in line]
    except FileNotFoundError:
        return 0
    try:
        with open(temp + 'LastTest.log', encoding='utf-8', errors='replace') as f:
            said = outputs(f.read())
    except FileNotFoundError:
        said = {}
    print('=== %d failed in %s' % (len(failed), build))
    for name in failed:
        print('--- %s' % name)
        lines = said.get(name, '(no output kept)\n').rstrip('\n').split('\n')
        for line in lines[-TAIL_LINES:]:
            print('    ' + line)
        alone = '^' + re.escape(name) + '$'
        print('  alone: (cd %s && ctest --output-on-failure -R %s)' % (shlex.quote(build), shlex.quote(alone)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
