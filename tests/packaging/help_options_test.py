#!/usr/bin/python3
# zimflash --help and the man page's OPTIONS name the same options, in the
# same groups and the same order: an option added to one and not the other,
# or put in another group, fails here, whatever the option.
# usage: help_options_test.py ZIMFLASH MAN_PAGE
import re
import subprocess
import sys


def help_groups(text):
    """[(group, [option, ...])] from the lines "Group:" and "  --opt ..."."""
    groups = []
    for line in text.splitlines():
        if re.match(r'^[A-Z][^:]*:$', line):
            groups.append((line[:-1], []))
        elif groups and line.startswith('  -'):
            # "  --port PORT     ..." and "  --help, -h      ...": the names before the text.
            names = re.match(r'^  (\S.*?)(?:\s{2,}|$)', line).group(1)
            groups[-1][1].extend(n.split()[0] for n in names.split(', ') if n != '--')
    return groups


def man_groups(page):
    """[(group, [option, ...])] from OPTIONS: each .SS, and the tag of each .TP or .TQ."""
    lines = page.splitlines()
    at = lines.index('.SH OPTIONS')
    groups = []
    for prev, line in zip(lines[at:], lines[at + 1:]):
        if line.startswith('.SH '):
            break
        if line.startswith('.SS '):
            groups.append((line[4:].strip('"'), []))
        elif prev in ('.TP', '.TQ') and groups:
            tag = line.split()[1].strip('"').replace('\\-', '-').split('=')[0]
            if tag not in groups[-1][1]:
                groups[-1][1].append(tag)
    return groups


def main():
    zimflash, man_page = sys.argv[1:3]
    shown = subprocess.run([zimflash, '--help'], capture_output=True, text=True, check=True).stdout
    with open(man_page) as f:
        page = f.read()
    ours, theirs = help_groups(shown), man_groups(page)
    failed = 0
    if len(theirs) < 4 or sum(len(o) for _, o in theirs) < 15:
        print('FAIL: the man page\'s OPTIONS has no groups of options: %s' % theirs)
        failed = 1
    if ours != theirs:
        print('FAIL: --help and the man page differ')
        for (g1, o1), (g2, o2) in zip(ours + [('', [])] * len(theirs), theirs + [('', [])] * len(ours)):
            if (g1, o1) != (g2, o2):
                print('  --help   %-20s %s\n  man page %-20s %s' % (g1, ' '.join(o1), g2, ' '.join(o2)))
        failed = 1
    return failed


if __name__ == '__main__':
    sys.exit(main())
