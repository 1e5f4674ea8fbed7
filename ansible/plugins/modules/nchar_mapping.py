#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: ncmtool developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: nchar_mapping
short_description: Set the NCHAR_MAPPING parameter of databases to 0 with ncmtool
version_added: "1.0.0"
description:
  - Reads the database configuration parameter C(NCHAR_MAPPING) of one database
    (C(name)) or of several (C(names)) with C(ncmtool -v) and, only when it is not
    already the wanted value, sets it with C(ncmtool -u). A database whose value
    is already 0 is left alone, so the task is idempotent and reports C(changed)
    truthfully.
  - With C(names), all databases of a host are read and set in one run of the
    module, one round trip per host instead of one per database, and the result
    holds one entry per database in C(databases). A database that fails does
    not stop the others; the task fails afterwards, naming each failure.
  - A warning report of the tool (for example SQLCODE 1301, a database that is
    active and sees the change only when next activated) becomes an Ansible
    warning with its SQLCODE, SQLSTATE and message text, and the whole report
    is returned as C(report); an error report fails the task with the report as
    its message.
  - A failed set changed nothing, and the task reports C(changed) false,
    except with SQLCODE -1007 (the file was replaced, but the change may not
    survive a power loss) and -1015 (the file was replaced, then another
    process put its own file in its place); then the task fails with C(changed)
    true.
  - The database name, the instance directory and the tool's path are passed to
    the tool as separate arguments and environment variables, never through a
    shell.
options:
  name:
    description:
      - The database name, matched without regard to case.
      - 1 to 15 characters, a letter first, then letters, digits, C(_), C(@) or C(#).
      - Exactly one of C(name) and C(names) is given.
    type: str
    aliases: [ database ]
  names:
    description:
      - Several database names, each as for C(name), handled in the order given
        in one run of the module.
    type: list
    elements: str
    aliases: [ databases ]
  instance:
    description:
      - The instance directory that holds the databases; becomes
        C(DBCLIENT_INSTANCE) for the tool.
      - When omitted, the tool uses its default, C(~/dbclient) of the remote user.
    type: path
  value:
    description:
      - The wanted value of C(NCHAR_MAPPING). The tool sets only 0, so any other
        value is refused before anything is read.
    type: int
    default: 0
  lock_timeout:
    description:
      - Whole seconds a set waits for a lock held by another process; becomes
        C(DBCLIENT_LOCK_TIMEOUT). When omitted, the tool's default (10 seconds)
        or the remote environment's value applies.
    type: int
  ncmtool:
    description:
      - The tool to run, a command name looked up in C(PATH) or a path.
    type: path
    default: ncmtool
notes:
  - Runs on Linux managed hosts that have ncmtool installed.
attributes:
  check_mode:
    support: full
    description: Only reads the value and reports whether a set would change it.
  diff_mode:
    support: full
    description: Shows the value before and after, for each database.
author:
  - ncmtool developers
'''

EXAMPLES = r'''
- name: Set NCHAR_MAPPING to 0 on one database
  ncmtool.fleet.nchar_mapping:
    name: SAMPLE
    instance: /srv/dbclient

- name: Set it on every database listed for the host in one run, waiting at most 30 s for a lock
  ncmtool.fleet.nchar_mapping:
    names: "{{ databases }}"
    instance: "{{ dbclient_instance }}"
    lock_timeout: 30
    ncmtool: /usr/local/bin/ncmtool

- name: Only find out which databases would change
  ncmtool.fleet.nchar_mapping:
    name: SAMPLE
  check_mode: true
  register: result
'''

RETURN = r'''
databases:
  description:
    - With C(names), one entry per database, in the order given, each with the
      keys that a task with C(name) returns (C(name), C(changed), C(before),
      C(after), C(sqlcode), C(sqlstate), C(report), C(rc)), and C(warnings) (the
      warnings of that database), C(failed) and C(msg) (why it failed) where
      they apply, C(diff) in diff mode.
  returned: with C(names)
  type: list
  elements: dict
  sample: [{name: SALES, changed: true, before: 1, after: 0, sqlcode: 0, sqlstate: "00000", report: "", rc: 0}]
name:
  description: The database name as given.
  returned: with C(name)
  type: str
  sample: SAMPLE
before:
  description: The value read before any change.
  returned: with C(name), when the value could be read
  type: int
  sample: 1
after:
  description:
    - The value afterwards, as the tool showed it after the set, or the value
      read when no set was needed. In check mode, the value a set would give.
    - After a failed set, the value read again; most failures leave it as it
      was, but SQLCODE -1007 and -1015 come after the file was replaced (see
      the report), and another process may have changed it since.
  returned: with C(name), when the value could be read
  type: int
  sample: 0
sqlcode:
  description:
    - The SQLCODE of the set if one was made, else of the get; 0 when the tool
      printed no report.
  returned: with C(name), when the tool ran
  type: int
  sample: 1301
sqlstate:
  description: The SQLSTATE of that report; C(00000) when there was none.
  returned: with C(name), when the tool ran
  type: str
  sample: 01Z01
report:
  description: The warning or error report of that set or get, as the tool printed it; empty when there was none.
  returned: with C(name), when the tool ran
  type: str
  sample: "---- warning report ---------------------------\n...\n---- end warning report ----------------------"
rc:
  description: The exit status of the tool for that set or get.
  returned: with C(name), when the tool ran
  type: int
  sample: 0
'''

import os
import re
import subprocess

from ansible.module_utils.basic import AnsibleModule

NAME_RE = re.compile(r'[A-Za-z][A-Za-z0-9_@#]{0,14}\Z')
VALUE_RE = re.compile(r'^    NCHAR_MAPPING  = (\d+)$', re.M)
REPORT_RE = re.compile(r'^---- (warning|error) report -.*?^---- end \1 report -+$', re.M | re.S)
SQLCODE_RE = re.compile(r'^SQLCODE +=[ ]+(-?\d+)$', re.M)
SQLSTATE_RE = re.compile(r'^SQLSTATE ([0-9A-Z]{5}):', re.M)
# Failures of a set that come after the file was replaced: the file changed.
CHANGED_CODES = (-1007, -1015)


class Run(object):
    """One run of the tool, read the way the manual page describes its output."""

    def __init__(self, module, tool, option, name, env):
        self.argv = [tool, option, name]
        # Not run_command: its preexec_fn makes every start a full fork of this
        # process (about 50 ms against 7 here), which a list of databases pays
        # twice per database. subprocess restores SIGPIPE in the child itself.
        # The arguments reach the tool exactly as given, never through a shell.
        try:
            done = subprocess.run(self.argv, env=dict(os.environ, **env), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, close_fds=True, check=False)
        except OSError as e:
            module.fail_json(msg='%s: %s' % (' '.join(self.argv), e), name=name)
        self.rc = done.returncode
        self.out = done.stdout.decode('utf-8', 'replace')
        self.err = done.stderr.decode('utf-8', 'replace')
        match = VALUE_RE.search(self.out)
        self.value = int(match.group(1)) if match else None
        match = REPORT_RE.search(self.out)
        self.report = match.group(0) if match else ''
        match = SQLCODE_RE.search(self.report)
        self.sqlcode = int(match.group(1)) if match else 0
        match = SQLSTATE_RE.search(self.report)
        self.sqlstate = match.group(1) if match else '00000'

    def summary(self):
        # Ansible rewraps a warning into one paragraph, so it gets the message
        # text in one line; the report stays whole in the result.
        words, inside = [], False
        for line in self.report.splitlines():
            if SQLSTATE_RE.match(line):
                break
            if inside and line.strip():
                words.append(line.strip())
            inside = inside or bool(SQLCODE_RE.match(line))
        text = ' '.join(words)
        return 'ncmtool %s: SQLCODE %d, SQLSTATE %s: %s' % (' '.join(self.argv[1:]), self.sqlcode, self.sqlstate, text)

    def ok(self):
        return self.rc == 0 and self.value is not None

    def failure(self):
        text = self.report or (self.out + self.err).strip() or 'no output'
        return '%s failed (status %d):\n%s' % (' '.join(self.argv), self.rc, text)

    def facts(self):
        return dict(rc=self.rc, sqlcode=self.sqlcode, sqlstate=self.sqlstate, report=self.report)


def name_error(name):
    if not NAME_RE.match(name):
        return ('invalid database name %r: 1 to 15 characters, a letter first, '
                'then letters, digits, _, @ or #' % name)
    return None


def database(module, tool, name, env, value):
    """Reads one database and sets it where needed. Returns its result, with
    its warnings, and the failure message or None."""
    result = dict(changed=False, name=name)
    warnings = []
    got = Run(module, tool, '-v', name, env)
    result.update(got.facts())
    if not got.ok():
        return result, warnings, got.failure()
    if got.report:
        warnings.append(got.summary())
    result['before'] = result['after'] = got.value

    if got.value != value:
        if module.check_mode:
            result.update(changed=True, after=value)
        else:
            put = Run(module, tool, '-u', name, env)
            result.update(put.facts())
            if not put.ok():
                # Some failures come after the file was replaced: their SQLCODE
                # says so; the value read again shows what stands there now.
                changed = put.sqlcode in CHANGED_CODES
                now = Run(module, tool, '-v', name, env)
                if now.ok():
                    result.update(changed=changed or now.value != got.value, after=now.value)
                else:
                    result['changed'] = changed
                    del result['after']
                return result, warnings, put.failure()
            if put.report:
                warnings.append(put.summary())
            result.update(changed=True, after=put.value)
            if put.value != value:
                return result, warnings, '%s left the value at %d' % (' '.join(put.argv), put.value)

    if module._diff:
        result['diff'] = dict(
            before_header='%s: NCHAR_MAPPING' % name, after_header='%s: NCHAR_MAPPING' % name,
            before='NCHAR_MAPPING = %d\n' % result['before'], after='NCHAR_MAPPING = %d\n' % result['after'])
    return result, warnings, None


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type='str', aliases=['database']),
            names=dict(type='list', elements='str', aliases=['databases']),
            instance=dict(type='path'),
            value=dict(type='int', default=0),
            lock_timeout=dict(type='int'),
            ncmtool=dict(type='path', default='ncmtool'),
        ),
        mutually_exclusive=[('name', 'names')],
        required_one_of=[('name', 'names')],
        supports_check_mode=True,
    )
    p = module.params
    single = p['names'] is None
    names = [p['name']] if single else p['names']
    result = dict(changed=False, name=p['name']) if single else dict(changed=False, databases=[])

    # Bad input is refused before any database is touched.
    for name in names:
        if name_error(name):
            module.fail_json(msg=name_error(name), **result)
    if p['value'] != 0:
        module.fail_json(msg='value %d cannot be set: ncmtool sets NCHAR_MAPPING only to 0' % p['value'],
                         **result)
    if p['lock_timeout'] is not None and p['lock_timeout'] < 0:
        module.fail_json(msg='lock_timeout must not be negative', **result)

    tool = p['ncmtool']
    if os.sep not in tool:
        tool = module.get_bin_path(tool, required=True)
    elif not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
        module.fail_json(msg='ncmtool %s: no such executable file' % tool, **result)
    env = {}
    if p['instance'] is not None:
        env['DBCLIENT_INSTANCE'] = p['instance']
    if p['lock_timeout'] is not None:
        env['DBCLIENT_LOCK_TIMEOUT'] = str(p['lock_timeout'])

    if single:
        one, warnings, failure = database(module, tool, p['name'], env, p['value'])
        for warning in warnings:
            module.warn(warning)
        if failure:
            module.fail_json(msg=failure, **one)
        module.exit_json(**one)

    # A database that fails does not stop the others.
    failures = []
    for name in names:
        one, warnings, failure = database(module, tool, name, env, p['value'])
        for warning in warnings:
            module.warn(warning)
        if warnings:
            one['warnings'] = warnings
        if failure:
            one.update(failed=True, msg=failure)
            failures.append('%s: %s' % (name, failure))
        result['databases'].append(one)
        result['changed'] = result['changed'] or one['changed']
    if module._diff:
        result['diff'] = [one['diff'] for one in result['databases'] if 'diff' in one]
    if failures:
        module.fail_json(msg='%d of %d databases failed:\n%s' % (len(failures), len(names), '\n'.join(failures)),
                         **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
