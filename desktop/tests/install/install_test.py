#!/usr/bin/python3
"""`cmake --install` of the build into a fresh prefix: both programs, the
application's icons in the hicolor theme at each size a desktop asks for, and
a desktop entry that a menu accepts and that starts the installed program.

Usage: install_test.py BUILD_DIR APP_ID
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

ICON_SIZES = [32, 48, 64, 128, 256, 512]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    if head[:8] != b'\x89PNG\r\n\x1a\n' or head[12:16] != b'IHDR':
        return None
    return struct.unpack('>II', head[16:24])


def read_entry(path):
    """The [Desktop Entry] group's keys, values with the string escapes undone."""
    keys, group = {}, None
    with open(path, encoding='utf-8') as f:
        for line in f.read().splitlines():
            if not line or line.startswith('#'):
                continue
            if line.startswith('['):
                group = line
                continue
            if group == '[Desktop Entry]':
                key, _, value = line.partition('=')
                out, i = '', 0
                while i < len(value):
                    if value[i] == '\\' and i + 1 < len(value):
                        out += {'s': ' ', 'n': '\n', 't': '\t', 'r': '\r', '\\': '\\'}.get(value[i + 1], value[i + 1])
                        i += 2
                    else:
                        out += value[i]
                        i += 1
                keys[key.strip()] = out
    return keys


def exec_argv(value):
    """Splits an Exec value into arguments: quoted ones lose their quotes and escapes; %% is %."""
    args, current, quoted, i, started = [], '', False, 0, False
    while i < len(value):
        c = value[i]
        if quoted:
            if c == '\\' and i + 1 < len(value) and value[i + 1] in '"`$\\':
                current += value[i + 1]
                i += 2
                continue
            if c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, started = True, True
        elif c == ' ':
            if started or current:
                args.append(current)
            current, started = '', False
        else:
            current += c
        i += 1
    if started or current:
        args.append(current)
    return [a.replace('%%', '%') for a in args]


def main():
    build, app_id = sys.argv[1], sys.argv[2]
    top = tempfile.mkdtemp(prefix='ozra-install-')
    try:
        # A prefix with characters the entry's Exec must quote or escape.
        prefix = os.path.join(top, 'opt dir', '100% $ozra')
        run = subprocess.run(['cmake', '--install', build, '--prefix', prefix], capture_output=True, text=True)
        if not check(run.returncode == 0, 'cmake --install failed: ' + run.stdout + run.stderr):
            return
        for program in ['ozra-desktop', 'ozra-sidecar']:
            path = os.path.join(prefix, 'bin', program)
            check(os.path.isfile(path) and os.stat(path).st_mode & stat.S_IXUSR, program + ' is not installed in bin')

        for size in ICON_SIZES:
            icon = os.path.join(prefix, 'share/icons/hicolor/%dx%d/apps/%s.png' % (size, size, app_id))
            check(os.path.isfile(icon) and png_size(icon) == (size, size),
                  'icon %s is missing or not a %dx%d PNG (%s)' % (icon, size, size,
                                                                   os.path.isfile(icon) and png_size(icon)))

        entry = os.path.join(prefix, 'share/applications', app_id + '.desktop')
        if not check(os.path.isfile(entry), 'no desktop entry at ' + entry):
            return
        validate = subprocess.run(['desktop-file-validate', entry], capture_output=True, text=True)
        check(validate.returncode == 0 and not validate.stdout.strip(),
              'desktop-file-validate: ' + validate.stdout + validate.stderr)
        keys = read_entry(entry)
        expected = {
            'Type': 'Application',
            'Name': 'ozra',
            'Icon': app_id,
            'Terminal': 'false',
            'StartupWMClass': 'ozra-desktop',
        }
        for key, value in expected.items():
            check(keys.get(key) == value, '%s is %r, not %r' % (key, keys.get(key), value))
        check('Network' in keys.get('Categories', '').split(';'), 'Categories lack Network: %r' % keys.get('Categories'))
        check(exec_argv(keys.get('Exec', '')) == [os.path.join(prefix, 'bin', 'ozra-desktop')],
              'Exec %r does not name the installed program alone' % keys.get('Exec'))
    finally:
        shutil.rmtree(top, ignore_errors=True)


main()
for failure in failures:
    print('install_test: ' + failure)
print('install_test: %s' % ('FAILED' if failures else 'passed'))
sys.exit(1 if failures else 0)
