"""The collection end to end: built and installed with ansible-galaxy, its
documentation rendered by ansible-doc, and the README's playbook run over a
fleet of local hosts and hosts reached over SSH.
Usage: fleet_test.py TOOL README"""

import fcntl
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

MODULE = 'ncmtool.fleet.nchar_mapping'
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL: ' + what, flush=True)


def tool_run(tool, option, name, instance, **env):
    done = fleet.run([tool, option, name], env=dict(os.environ, DBCLIENT_INSTANCE=instance, **env))
    match = re.search(r'^    NCHAR_MAPPING  = (\d+)$', done.stdout, re.M)
    report = re.search(r'^---- (warning|error) report -.*?^---- end \1 report -+$', done.stdout, re.M | re.S)
    return (int(match.group(1)) if match else None), (report.group(0) if report else '')


def value_of(value):
    return 1 if value is None else value


# The main fleet: host -> (over SSH, databases and their values, where the
# instance is below the host's directory). None: a file without the line.
MAIN = {
    'local01': (False, {'SALES': 1, 'STOCK': 0}, 'instance'),
    'local02': (False, {'SALES': 0, 'STOCK': 0}, 'instance'),
    'local03': (False, {'SALES': None, 'PAY@ROLL#1': 2}, 'instance'),
    'local04': (False, {'sales': 1}, 'instance'),
    # Were the path ever given to a shell, this would leave a file PWNED behind.
    'local05': (False, {'SALES': 1}, 'a dir;touch PWNED;$(touch PWNED)`touch PWNED`'),
    'local06': (False, {'SALES': 1, 'STOCK': 0, 'HR': 1}, 'instance'),
    'local07': (False, {'SALES': 1, 'STOCK': 0, 'HR': 1}, 'instance'),
    'local08': (False, {'SALES': 0, 'STOCK': 1, 'HR': 0}, 'instance'),
    'ssh01': (True, {'SALES': 1, 'STOCK': 0}, 'instance'),
    'ssh02': (True, {'SALES': 0, 'HR': None}, 'instance'),
}

# Hosts where the tool reports trouble, beside two that must not mind.
FAULTS = {
    'ok01': (False, {'SALES': 1, 'STOCK': 0}),
    'damaged': (False, {'SALES': 'NCHAR_MAPPING = banana\n', 'STOCK': 1}),
    'locked': (False, {'SALES': 1}),
    'active': (False, {'LIVEDB': 1}),
    'ssh01': (True, {'SALES': 1}),
}

# Module arguments that must be refused, and the databases of the one host
# they run against. Each case: id, arguments, failed, text in the message,
# whether the tool ran (has an rc).
CASES_DBS = {'SALES': 1, 'PAY@ROLL#1': 1, 'A23456789012345': 0}
CASES = [
    ('mixed_case_and_signs', {'name': 'Pay@Roll#1'}, False, None, True),
    ('fifteen_characters', {'name': 'A23456789012345'}, False, None, True),
    ('sixteen_characters', {'name': 'A234567890123456'}, True, 'invalid database name', False),
    ('digit_first', {'name': '1SALES'}, True, 'invalid database name', False),
    ('empty', {'name': ''}, True, 'invalid database name', False),
    ('semicolon', {'name': 'SALES;touch PWNED'}, True, 'invalid database name', False),
    ('space', {'name': 'SALES X'}, True, 'invalid database name', False),
    ('option', {'name': '-u'}, True, 'invalid database name', False),
    ('newline', {'name': 'SALES\n'}, True, 'invalid database name', False),
    ('non_ascii', {'name': 'S\u00c4LES'}, True, 'invalid database name', False),
    ('value_1', {'name': 'SALES', 'value': 1}, True, 'value 1 cannot be set', False),
    ('no_such_database', {'name': 'NOPE'}, True, 'SQLCODE             = -1003', True),
    ('no_such_tool_path', {'name': 'SALES', 'ncmtool': '/nonexistent/ncmtool'}, True,
     '/nonexistent/ncmtool: no such executable file', False),
    ('no_such_tool_name', {'name': 'SALES', 'ncmtool': 'ncmtool-not-installed'}, True,
     'ncmtool-not-installed', False),
    # A list is checked whole before any database of it is touched.
    ('names_with_an_invalid_one', {'names': ['SALES', '1BAD']}, True, "invalid database name '1BAD'", False),
    ('name_and_names', {'name': 'SALES', 'names': ['SALES']}, True, 'mutually exclusive', False),
    ('neither_name_nor_names', {}, True, 'one of the following is required', False),
]

CASES_PLAYBOOK = '''
- hosts: dbservers
  gather_facts: false
  tasks:
    - ncmtool.fleet.nchar_mapping:
        name: "{{ item.args.name | default(omit) }}"
        names: "{{ item.args.names | default(omit) }}"
        instance: "{{ dbclient_instance }}"
        value: "{{ item.args.value | default(0) }}"
        ncmtool: "{{ item.args.ncmtool | default(ncmtool_path) }}"
      loop: "{{ cases }}"
      loop_control: {label: "{{ item.id }}"}
      ignore_errors: true
'''


def build_fleet(f, name, table):
    """Instances and inventory for a table; returns (inventory, host -> instance)."""
    hosts, instances = {}, {}
    for host, row in table.items():
        over_ssh, dbs = row[0], row[1]
        instance = os.path.join(f.work, name, host, row[2] if len(row) > 2 else 'instance')
        fleet.make_instance(instance, dbs)
        instances[host] = instance
        conn = f.sshd.host_vars() if over_ssh else fleet.local_host()
        hosts[host] = (conn, instance, list(dbs), {})
    return hosts, instances


def results_of(report):
    return fleet.item_results(report)


def changed_set(results):
    return {key for key, r in results.items() if r.get('changed')}


def check_doc(f):
    doc = fleet.run([f.programs['ansible-doc'], MODULE], env=f.env())
    expect(doc.returncode == 0, 'ansible-doc %s: status %d: %s' % (MODULE, doc.returncode, doc.stderr))
    for text in ('- name', '- names', '- instance', '- lock_timeout', '- ncmtool', '- value', 'EXAMPLES:', 'RETURN VALUES:',
                 'sqlstate', 'check_mode'):
        expect(text in doc.stdout, 'ansible-doc output lacks %r' % text)
    js = fleet.run([f.programs['ansible-doc'], '--json', MODULE], env=f.env())
    data = json.loads(js.stdout)[MODULE]
    expect(set(data['doc']['options']) == {'name', 'names', 'instance', 'value', 'lock_timeout', 'ncmtool'},
           'documented options: %s' % sorted(data['doc']['options']))
    expect(set(data['return']) >= {'databases', 'before', 'after', 'sqlcode', 'sqlstate', 'report', 'rc'},
           'documented return values: %s' % sorted(data['return']))
    expect(MODULE in data['examples'], 'the examples do not use the module')
    listed = fleet.run(['tar', 'tzf', f.tarball]).stdout.split()
    expect('plugins/modules/nchar_mapping.py' in listed and 'MANIFEST.json' in listed and 'LICENSE' in listed,
           'collection archive holds %s' % listed)
    # The module points to the licence: the collection carries the project's own.
    shipped = fleet.run(['tar', 'xzOf', f.tarball, 'LICENSE']).stdout
    with open(os.path.join(os.path.dirname(fleet.COLLECTION), 'LICENSE')) as licence:
        expect(shipped == licence.read(), 'the collection\'s LICENSE is not the project\'s')


def tool_value(f, name, instance, option='-v', **env):
    return tool_run(f.tool, option, name, instance, **env)


def check_main(f, playbook):
    hosts, instances = build_fleet(f, 'main', MAIN)
    inventory = f.inventory('main', hosts)
    expected = {(h, db) for h, row in MAIN.items() for db, v in row[1].items() if value_of(v) != 0}
    before_values = {(h, db): value_of(v) for h, row in MAIN.items() for db, v in row[1].items()}
    start = {h: fleet.snapshot(i) for h, i in instances.items()}

    def ran_everywhere(what, status, report, results):
        expect(status == 0, '%s: status %d' % (what, status))
        expect(set(results) == set(before_values), '%s: results for %s' % (what, sorted(results)))
        for host, stats in report['stats'].items():
            expect(stats['failures'] == 0 and stats['unreachable'] == 0, '%s: %s: %s' % (what, host, stats))

    status, report, text = f.playbook(inventory, playbook, '--check', '--diff')
    checked = results_of(report)
    ran_everywhere('check mode', status, report, checked)
    expect(changed_set(checked) == expected, 'check mode would change %s, not %s'
           % (sorted(changed_set(checked)), sorted(expected)))
    for key, r in checked.items():
        expect(r.get('before') == before_values[key] and r.get('after') == 0,
               'check mode %s: before %s after %s' % (key, r.get('before'), r.get('after')))
        want = {'before': 'NCHAR_MAPPING = %d\n' % before_values[key],
                'after': 'NCHAR_MAPPING = %d\n' % (0 if key in expected else before_values[key])}
        got = {k: r.get('diff', {}).get(k) for k in want}
        expect(got == want, 'check mode %s: diff %s, wanted %s' % (key, got, want))
    for host, instance in instances.items():
        expect(fleet.snapshot(instance) == start[host], 'check mode changed a file of %s' % host)

    # What a person sees of it.
    for line in ('--- before: SALES: NCHAR_MAPPING', '+++ after: SALES: NCHAR_MAPPING',
                 '-NCHAR_MAPPING = 1', '+NCHAR_MAPPING = 0',
                 'changed: [local01]', 'ok: [local02]'):
        expect(line in text.splitlines(), 'the --diff output lacks the line %r:\n%s' % (line, text))

    status, report, _ = f.playbook(inventory, playbook, '--diff')
    first = results_of(report)
    ran_everywhere('first run', status, report, first)
    expect(changed_set(first) == expected, 'first run changed %s, not %s' % (sorted(changed_set(first)),
                                                                                 sorted(expected)))
    expect(changed_set(first) == changed_set(checked), 'check mode and the first run differ')
    for key, r in first.items():
        expect((r.get('before'), r.get('after')) == (before_values[key], 0),
               'first run %s: before %s after %s' % (key, r.get('before'), r.get('after')))
        expect(r.get('sqlcode') == 0 and r.get('sqlstate') == '00000' and r.get('report') == '',
               'first run %s: a report: %s' % (key, r.get('report')))
        value, _ = tool_value(f, key[1], instances[key[0]])
        expect(value == 0, 'after the first run, the tool reads %s for %s' % (value, key))
    after_first = {h: fleet.snapshot(i) for h, i in instances.items()}
    for (host, db) in set(before_values) - expected:
        cfg = db.upper() + '.cfg'
        expect(after_first[host][cfg] == start[host][cfg], 'the first run replaced %s of %s, already 0'
               % (cfg, host))
    for host in instances:
        expect(set(after_first[host]) == set(start[host]), 'files of %s: %s' % (host, sorted(after_first[host])))
    expect(not any('PWNED' in files for _, _, files in os.walk(f.work)), 'a path reached a shell')

    status, report, _ = f.playbook(inventory, playbook)
    second = results_of(report)
    ran_everywhere('second run', status, report, second)
    expect(changed_set(second) == set(), 'second run changed %s' % sorted(changed_set(second)))
    for host, instance in instances.items():
        expect(fleet.snapshot(instance) == after_first[host], 'the second run changed a file of %s' % host)



def check_faults(f, playbook):
    hosts, instances = build_fleet(f, 'faults', FAULTS)
    open(os.path.join(instances['active'], 'LIVEDB.active'), 'w').close()
    hosts['locked'][3]['dbclient_lock_timeout'] = 1
    inventory = f.inventory('faults', hosts)
    _, damaged_report = tool_value(f, 'SALES', instances['damaged'])
    start = {h: fleet.snapshot(i) for h, i in instances.items()}
    with open(os.path.join(instances['locked'], 'SALES.cfg')) as held:
        # Held for the whole run, so the set's wait always runs out.
        fcntl.flock(held, fcntl.LOCK_EX)
        _, locked_report = tool_value(f, 'SALES', instances['locked'], '-u', DBCLIENT_LOCK_TIMEOUT='1')
        status, report, _ = f.playbook(inventory, playbook)
    results = results_of(report)
    expect(status == 2, 'faults: status %d, not 2 (failed hosts)' % status)
    stats = report['stats']
    expect({h for h, s in stats.items() if s['failures']} == {'damaged', 'locked'},
           'faults: failed hosts %s' % {h: s for h, s in stats.items()})
    expect(all(s['unreachable'] == 0 for s in stats.values()), 'faults: unreachable hosts')

    for key, sqlcode, sqlstate, tool_report in ((('damaged', 'SALES'), -1004, '58001', damaged_report),
                                                (('locked', 'SALES'), -1008, '55006', locked_report)):
        r = results.get(key, {})
        expect(r.get('failed') is True and not r.get('changed'), '%s: not a failure: %s' % (key, r))
        expect(tool_report and tool_report in r.get('msg', ''),
               '%s: the message lacks the tool\'s report:\n%s\n---\n%s' % (key, r.get('msg'), tool_report))
        expect((r.get('sqlcode'), r.get('sqlstate'), r.get('report')) == (sqlcode, sqlstate, tool_report),
               '%s: sqlcode %s sqlstate %s' % (key, r.get('sqlcode'), r.get('sqlstate')))
        cfg = key[1] + '.cfg'
        expect(fleet.snapshot(instances[key[0]])[cfg] == start[key[0]][cfg], '%s: the file changed' % (key,))
    locked = results.get(('locked', 'SALES'), {})
    expect((locked.get('before'), locked.get('after')) == (1, 1), 'locked: before and after: %s' % locked)
    expect(results.get(('damaged', 'STOCK'), {}).get('changed') is True, 'damaged: the next database not set')

    r = results.get(('active', 'LIVEDB'), {})
    warnings = r.get('warnings', [])
    expect(r.get('changed') is True and not r.get('failed'), 'active: %s' % r)
    expect((r.get('sqlcode'), r.get('sqlstate')) == (1301, '01Z01'), 'active: sqlcode %s' % r.get('sqlcode'))
    expect('SQLCODE             = 1301' in r.get('report', ''), 'active: report %r' % r.get('report'))
    expect(warnings == ['ncmtool -u LIVEDB: SQLCODE 1301, SQLSTATE 01Z01: The configuration of database "LIVEDB" was '
                        'changed. The database is active, so the change takes effect when it is next activated.'],
           'active: warnings %s' % warnings)
    expect(tool_value(f, 'LIVEDB', instances['active'])[0] == 0, 'active: not set')
    for key in (('ok01', 'SALES'), ('ssh01', 'SALES')):
        r = results.get(key, {})
        expect(r.get('changed') is True and not r.get('failed') and not r.get('warnings'), '%s: %s' % (key, r))
    expect(results.get(('ok01', 'STOCK'), {}).get('changed') is False, 'ok01: STOCK changed')


def check_cases(f):
    instance = os.path.join(f.work, 'cases', 'instance')
    fleet.make_instance(instance, CASES_DBS)
    start = fleet.snapshot(instance)
    inventory = f.inventory('cases', {'local': (fleet.local_host(), instance, [], {})})
    playbook = os.path.join(f.work, 'cases.yml')
    with open(playbook, 'w') as out:
        out.write(CASES_PLAYBOOK)
    extra = os.path.join(f.work, 'cases-vars.json')
    with open(extra, 'w') as out:
        json.dump({'cases': [{'id': c[0], 'args': c[1]} for c in CASES]}, out)
    status, report, _ = f.playbook(inventory, playbook, '-e', '@' + extra)
    results = {r['item']['id']: r for r in results_of(report).values()}
    for case_id, args, failed, text, tool_ran in CASES:
        r = results.get(case_id, {})
        expect(bool(r.get('failed')) == failed, 'case %s: failed is %s: %s' % (case_id, r.get('failed'), r))
        if text:
            expect(text in r.get('msg', ''), 'case %s: message %r lacks %r' % (case_id, r.get('msg'), text))
        expect(('rc' in r) == tool_ran, 'case %s: the tool %s' % (case_id, 'did not run' if tool_ran else 'ran'))
    changed = {case_id for case_id, r in results.items() if r.get('changed')}
    expect(changed == {'mixed_case_and_signs'}, 'cases changed: %s' % sorted(changed))
    now = fleet.snapshot(instance)
    expect({k: v for k, v in now.items() if k != 'PAY@ROLL#1.cfg'} ==
           {k: v for k, v in start.items() if k != 'PAY@ROLL#1.cfg'}, 'a refused case changed a file')


def main():
    tool, readme = os.path.abspath(sys.argv[1]), sys.argv[2]
    programs = fleet.find_programs()
    playbook_text = fleet.readme_block(readme, 'fleet playbook')
    if 'ncmtool.fleet.nchar_mapping' not in playbook_text:
        sys.exit('no fleet playbook found in ' + readme)
    with tempfile.TemporaryDirectory(prefix='fleet-test-') as work:
        f = fleet.Fleet(work, programs, tool)
        playbook = os.path.join(work, 'nchar_mapping.yml')
        with open(playbook, 'w') as out:
            out.write(playbook_text)
        try:
            f.start_sshd()
            for step in (check_doc, lambda f: check_main(f, playbook), lambda f: check_faults(f, playbook),
                         check_cases):
                step(f)
        finally:
            f.stop()
    if failures:
        print('%d failed checks' % len(failures))
        sys.exit(1)
    print('all checks passed')


if __name__ == '__main__':
    main()
