#!/usr/bin/python3
# The README's shell examples, taken from README.md and the docs/ it sends
# the reader to (station.md, updates.md), and run as written on
# simulated devices by the try driver: its commands, and its update-all and
# flash-unit scripts, each through a good run and one a power cut fails, the
# signed-release script and a signature it refuses; the driver itself: its
# devices, the one plugged in late, the one pulled out; and the examples of
# scripts/try --help.
# usage: readme_test.py TRY_DRIVER README.md CASE
#   (CASE: try, try-help, commands, update-all, flash-unit, signed-release)
import math
import os
import re
import shlex
import subprocess
import sys
import tempfile

# A transfer that falls in the sample image's writing on a device in flash identity.
write_transfer = 100
# One late in that writing: by then the other runs of update-all hold their
# devices, so the cut device leaves the bus while no other run is opening one.
late_write_transfer = 150
failed_status = 255
interrupted_status = 130  # a station that SIGINT stopped


def machine_factor():
    """How much slower than an idle machine this one runs the tests: the load
    per core the tests may use (the cores this process may run on, at most
    ZIMFLASH_JOBS), at least 1. The load is the larger of the last minute's
    average and the tasks runnable now, which a load just begun shows at once.
    Every guard below is multiplied by it."""
    cores = len(os.sched_getaffinity(0)) or 1
    jobs = os.environ.get('ZIMFLASH_JOBS', '')
    if jobs.isdigit() and int(jobs) > 0:
        cores = min(cores, int(jobs))
    with open('/proc/loadavg') as f:
        runnable = int(f.read().split()[3].split('/')[0]) - 1  # this process among them
    return max(1, math.ceil(max(os.getloadavg()[0], runnable) / cores))


factor = machine_factor()
# A late plug or an unplug this long after the start: after the first listing.
bus_change_s = 2 * factor
# The guards of the waits for a device, and for a watch's updates: never
# reached unless something is broken.
guard_tenths = 600 * factor
driver_timeout_s = 600 * factor


def wait_for(condition):
    """A shell loop that polls condition every 0.1 s until it holds, or the guard passes."""
    return 'n=0; until %s || [ $n -ge %d ]; do sleep 0.1; n=$((n + 1)); done' % (condition, guard_tenths)


def blocks(text):
    return re.findall(r'^```\n(.*?)^```\n', text, re.M | re.S)


def commands(text):
    """Every line of a README block that runs zimflash, without its prompt."""
    found = []
    for b in blocks(text):
        for line in b.splitlines():
            m = re.match(r'^(\$ )?((sudo )?zimflash\b.*)$', line)
            if m and not b.startswith('#!'):
                found.append(m.group(2))
    return found


def script(text, name):
    for b in blocks(text):
        if b.startswith('#!/bin/sh\n# ' + name + ' '):
            return b
    raise SystemExit('README.md and docs/ have no %s script' % name)


class Failures:
    def __init__(self):
        self.count = 0

    def check(self, ok, what, shown=''):
        if not ok:
            self.count += 1
            print('FAIL: %s\n%s' % (what, shown))


def try_run(driver, work, devices, command, faults=(), stdin=None, faults_after=()):
    """Runs command under the driver; its status, stdout, and the ports the driver named."""
    p = subprocess.run([driver, '--in', work, *faults, str(devices), *faults_after, '--', *command], input=stdin,
                       capture_output=True, text=True, timeout=driver_timeout_s)
    ports = re.findall(r'^try: device \d+ at port (\S+),', p.stderr, re.M)
    return p.returncode, p.stdout, p.stderr, ports


def case_try(driver, work, readme, f):
    rc, out, err, ports = try_run(driver, work, 3, ['zimflash', '--list'])
    want = '%s 05a9:0580 boot\n%s 05a9:f581 flash\n%s 05a9:f580 fallback\n' % tuple(ports)
    f.check(rc == 0 and out == want, 'try 3 -- zimflash --list lists the three devices', out + err)
    # One device plugged in late, one pulled out: a list before, and one once
    # the listing shows the change (the flash device there, the boot one gone).
    def twice(condition):
        return 'zimflash --list; %s; zimflash --list; exit 7' % wait_for(condition)
    late = ['--late', '2:%d' % bus_change_s]
    rc, out, err, ports = try_run(driver, work, 2, ['sh', '-c', twice('zimflash --list | grep -q f581')], late)
    want = '%s 05a9:0580 boot\n' % ports[0]
    f.check(rc == 7 and out == want + want + '%s 05a9:f581 flash\n' % ports[1],
            'a device plugged in late is listed once it is there; the status is the command\'s', out + err)
    # Its options go before N or after it.
    unplug = ['--unplug', '1:%d' % bus_change_s]
    for before, after in ((unplug, []), ([], unplug)):
        rc, out, err, ports = try_run(driver, work, 2, ['sh', '-c', twice('! zimflash --list | grep -q 0580')], before,
                                      faults_after=after)
        want = '%s 05a9:f581 flash\n' % ports[1] if len(ports) > 1 else ''
        f.check(rc == 7 and out == '%s 05a9:0580 boot\n' % ports[0] + want + want,
                'a device pulled out is listed no more (options %s N)' % ('after' if after else 'before'), out + err)
    rc, out, err, ports = try_run(driver, work, 2, ['true'], ['--late', '3:2'])
    f.check(rc == 2 and 'no such device' in err, 'a fault for a device not attached is refused', err)


def stopped_once_updated(line, out, devices):
    """A shell line that runs the station `line` in the background, its output
    in `out`, and sends it a Ctrl-C once `devices` runs have ended ok.
    timeout(1) passes the SIGINT on; it gives the command SIGINT at its
    default, which a background job of sh would have ignored. The line's
    status is the station's."""
    done = '[ "$(grep -c " ok " %s)" -ge %d ]' % (out, devices)
    return ('timeout -s INT %d %s >%s 2>&1 &\nw=$!; %s; kill -INT $w; wait $w'
            % (guard_tenths // 10, line, out, wait_for(done)))


def try_examples(try_script):
    """The Examples of scripts/try --help: the words after the script, and the comment."""
    shown = subprocess.run(['bash', try_script, '--help'], capture_output=True, text=True, check=True).stdout
    examples = shown.split('\nExamples:\n', 1)[1]
    found = []
    for line in examples.splitlines():
        if not line.startswith('  ' + try_script + ' '):
            break
        words = shlex.split(line[len(try_script) + 3:], comments=True)
        found.append(words)
    return found


def case_try_help(driver, work, readme, f):
    """Each example of scripts/try --help, run as written; a watch stopped as Ctrl-C would."""
    # scripts/try beside the README.
    try_script = os.path.join(os.path.dirname(os.path.abspath(sys.argv[2])), 'scripts', 'try')
    examples = try_examples(try_script)
    f.check(len(examples) >= 4, 'scripts/try --help shows its examples', examples)
    for words in examples:
        dashes = words.index('--')
        command = words[dashes + 1:]
        watch = '--watch' in command
        # N, the first bare number: each option's value is K:V.
        devices = int(next(w for w in words[:dashes] if w.isdigit()))
        if watch:
            command = ['sh', '-c', stopped_once_updated('"$@"', 'watch.out', devices) + '; s=$?; cat watch.out; '
                       'exit $s', 'sh', *command]
        p = subprocess.run([driver, '--in', work, *words[:dashes], '--', *command], capture_output=True,
                           text=True, timeout=driver_timeout_s)
        cut = '--cut' in words[:dashes]
        want = interrupted_status if watch else failed_status if cut else 0
        f.check(p.returncode == want, '%s: status %d, not %d' % (' '.join(words), p.returncode, want),
                p.stdout + p.stderr)
        if watch:
            f.check('%d updated, 0 failed' % devices in p.stdout, '%s: updates every device' % ' '.join(words),
                    p.stdout)
        if cut:
            f.check('1 failed' in p.stdout, '%s: the cut device fails' % ' '.join(words), p.stdout)
    f.check(os.path.getsize(os.path.join(work, 'backup.bin')) == 204800, 'the --read example saves 204800 bytes')


def case_commands(driver, work, readme, f):
    # One session, in the README's order: the update first, so that the verify
    # and the read-out later find the image in flash.
    lines = commands(readme)
    f.check(len(lines) >= 6, 'the README shows the update, list, station, verify and read commands', lines)
    program = ''
    for i, line in enumerate(lines):
        if '--watch' in line:
            line = re.sub(r'\s+#.*$', '', line)  # its comment would take the rest of the shell line
            program += '%s; echo $? >status.%d\n' % (stopped_once_updated(line, 'out.%d' % i, 3), i)
            continue
        program += '(\n%s\n) >out.%d 2>&1; echo $? >status.%d\n' % (line, i, i)
    rc, out, err, ports = try_run(driver, work, 3, ['sh', '-c', program])
    f.check(rc == 0, 'the session ran', out + err)
    for i, line in enumerate(lines):
        with open(os.path.join(work, 'status.%d' % i)) as s:
            status = int(s.read())
        with open(os.path.join(work, 'out.%d' % i)) as o:
            shown = o.read()
        watch = '--watch' in line
        f.check(status == (interrupted_status if watch else 0), '%s: status %d' % (line, status), shown)
        if watch or '--all' in line:
            f.check('3 updated, 0 failed' in shown, '%s: updates all three' % line, shown)
    f.check(os.path.getsize(os.path.join(work, 'backup.bin')) == 204800, '--read saves 204800 bytes')


def case_update_all(driver, work, readme, f):
    path = os.path.join(work, 'update-all')
    with open(path, 'w') as s:
        s.write(script(readme, 'update-all'))
    rc, out, err, ports = try_run(driver, work, 3, ['sh', path, 'image.bin'])
    want = ''.join('%s updated\n' % p for p in sorted(ports))
    f.check(rc == 0 and out == want, 'update-all updates every device', out + err)
    rc, out, err, ports = try_run(driver, work, 3, ['sh', path, 'image.bin'],
                                  ['--cut', '2:%d' % late_write_transfer])
    f.check(rc == 1, 'update-all fails when one device does', out + err)
    f.check(re.search(r'^%s FAILED: \S' % re.escape(ports[1]), out, re.M) is not None,
            'update-all names the failed port with the tool\'s last line', out + err)
    f.check('%s updated\n' % ports[0] in out and '%s updated\n' % ports[2] in out,
            'update-all updates the others', out + err)


def case_flash_unit(driver, work, readme, f):
    path = os.path.join(work, 'flash-unit')
    with open(path, 'w') as s:
        s.write(script(readme, 'flash-unit'))
    # The records' folder does not exist yet, as on a fresh machine.
    records = os.path.join(work, 'new-folder', 'records.jsonl')
    second = 'port=$(zimflash --list | sed -n 2p | cut -d" " -f1); sh "$0" "$port" slot-2 image.bin "$1"'
    rc, out, err, ports = try_run(driver, work, 2, ['sh', '-c', second, path, records], stdin='SN-0042\n')
    f.check(rc == 0 and re.search(r'download successful!\nSN-0042 ok holds_image \d+ ms\nship it\n$', out),
            'flash-unit ships a good unit and files its record in a new folder', out + err)
    rc, out, err, ports = try_run(driver, work, 2, ['sh', '-c', second, path, records],
                                  ['--cut', '2:%d' % write_transfer], stdin='SN-0043\n')
    # The tool's own last line, the reason, comes before the record's.
    f.check(rc == failed_status and re.search(
        r'\nsector 0 could not be erased: [^\n]*\nSN-0043 failed unknown \d+ ms\nfailure: \w+\n'
        r'do not ship: run again with the same image\n$', out),
        'flash-unit shows why a unit the power cut left failed, and stops it', out + err)
    # No device at the port, and an image refused: each run wrote its record.
    # The script itself stands for a file that is no image.
    not_an_image = 'port=$(zimflash --list | sed -n 1p | cut -d" " -f1); sh "$0" "$port" slot-1 "$0" "$1"'
    for command, failure in ((['sh', path, '9-9', 'slot-9', 'image.bin', records], 'no_device'),
                             (['sh', '-c', not_an_image, path, records], 'image_refused')):
        rc, out, err, _ = try_run(driver, work, 1, command, stdin='SN-0044\n')
        f.check(rc == failed_status and re.search(r'\nSN-0044 refused untouched \d+ ms\nfailure: %s\n' % failure, out),
                'flash-unit reads the record of a run refused: %s' % failure, out + err)


def case_signed_release(driver, work, readme, f):
    path = os.path.join(work, 'signed-release')
    with open(path, 'w') as s:
        s.write(script(readme, 'signed-release'))
    rc, out, err, ports = try_run(driver, work, 1, ['sh', path, 'image.bin'])
    f.check(rc == 0 and 'an update would accept it\n' in out and out.endswith('download successful!\n'),
            'signed-release signs the image, inspects it and updates the device with it', out + err)
    # The release's comment edited after it was signed: refused before any USB.
    # On that line alone: a signature's base64 may hold 1, any byte, 2 too.
    edit = "sed -i '/^trusted comment:/s/1\\.2/1.3/' image.bin.minisig"
    rc, out, err, ports = try_run(driver, work, 1, ['sh', '-c', edit + '; zimflash --pubkey release.pub image.bin'])
    f.check(rc == failed_status and out == 'Signature file image.bin.minisig: its trusted comment was altered\n',
            'an edited trusted comment is refused in one line', out + err)


def main():
    driver, readme_path, case = sys.argv[1:4]
    # The README, then the docs it sends the reader to, in its order.
    readme = ''
    docs = os.path.join(os.path.dirname(os.path.abspath(readme_path)), 'docs')
    for path in (readme_path, os.path.join(docs, 'station.md'), os.path.join(docs, 'updates.md'),
                 os.path.join(docs, 'install.md')):
        with open(path) as r:
            readme += r.read()
    f = Failures()
    with tempfile.TemporaryDirectory(prefix='zimflash-readme.') as work:
        {'try': case_try, 'try-help': case_try_help, 'commands': case_commands, 'update-all': case_update_all,
         'flash-unit': case_flash_unit, 'signed-release': case_signed_release}[case](driver, work, readme, f)
    return 1 if f.count else 0


if __name__ == '__main__':
    sys.exit(main())
