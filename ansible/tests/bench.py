"""Time per host of the module with all of a host's databases in one list
(the README's playbook) and with one loop item per database, for 1 and for
20 databases, beside Ansible's own command module running `ncmtool -v` and
an empty playbook, over the same hosts (local ones and ones over SSH to an
sshd of its own), one host at a time (forks 1). Every database holds 1
before each module run, so every run reads and sets all of them. Each round
runs every playbook once, in a shuffled order; prints medians.
Usage: bench.py TOOL README [ROUNDS] [LOCAL_HOSTS] [SSH_HOSTS]"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

COUNTS = (1, 20)

# One loop item, and so one run of the module, per database.
LOOP_PLAYBOOK = '''
- hosts: dbservers
  gather_facts: false
  tasks:
    - ncmtool.fleet.nchar_mapping:
        name: "{{ item }}"
        instance: "{{ dbclient_instance }}"
        ncmtool: "{{ ncmtool_path }}"
      loop: "{{ databases }}"
'''

COMMAND_PLAYBOOK = '''
- hosts: dbservers
  gather_facts: false
  tasks:
    - ansible.builtin.command:
        argv: ["{{ ncmtool_path }}", "-v", "{{ item }}"]
      environment: {DBCLIENT_INSTANCE: "{{ dbclient_instance }}"}
      changed_when: false
      loop: "{{ databases }}"
'''

# Ansible's own start, inventory and connection set-up, with no task.
EMPTY_PLAYBOOK = '''
- hosts: dbservers
  gather_facts: false
  tasks: []
'''


def main():
    tool, readme = os.path.abspath(sys.argv[1]), sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    local_hosts = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    ssh_hosts = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    programs = fleet.find_programs()
    databases = ['DB%02d' % i for i in range(1, max(COUNTS) + 1)]
    with tempfile.TemporaryDirectory(prefix='fleet-bench-') as work:
        f = fleet.Fleet(work, programs, tool)
        try:
            f.start_sshd()
            f.extra_env['ANSIBLE_FORKS'] = '1'
            hosts = {count: {} for count in COUNTS}
            instances = []
            for i in range(local_hosts + ssh_hosts):
                over_ssh = i >= local_hosts
                name = '%s%02d' % ('ssh' if over_ssh else 'local', i)
                instance = os.path.join(work, 'hosts', name)
                fleet.make_instance(instance, {db: 1 for db in databases})
                instances.append(instance)
                for count in COUNTS:
                    hosts[count][name] = (f.sshd.host_vars() if over_ssh else fleet.local_host(), instance,
                                          databases[:count], {})
            inventories = {count: f.inventory('bench%d' % count, hosts[count]) for count in COUNTS}
            books = {}
            for label, text in (('list', fleet.readme_block(readme, 'fleet playbook')), ('loop', LOOP_PLAYBOOK),
                                ('command', COMMAND_PLAYBOOK), ('empty', EMPTY_PLAYBOOK)):
                books[label] = os.path.join(work, label + '.yml')
                with open(books[label], 'w') as out:
                    out.write(text)

            def reset():
                for instance in instances:
                    for db in databases:
                        with open(os.path.join(instance, db + '.cfg'), 'w') as out:
                            out.write(fleet.cfg_text(1))

            # name -> (playbook, databases per host)
            runs = {'empty playbook': ('empty', 1)}
            for count in COUNTS:
                runs['module, list of %d' % count] = ('list', count)
                runs['module, loop over %d' % count] = ('loop', count)
                runs['command: ncmtool -v, loop over %d' % count] = ('command', count)
            times = {name: [] for name in runs}
            for _ in range(rounds):
                order = list(runs)
                random.shuffle(order)
                for name in order:
                    book, count = runs[name]
                    reset()
                    start = time.monotonic()
                    status, report, text = f.playbook(inventories[count], books[book])
                    times[name].append(time.monotonic() - start)
                    failed = [h for h, s in report['stats'].items() if s['failures'] or s['unreachable']]
                    if status != 0 or failed:
                        sys.exit('%s failed (status %d) on %s:\n%s' % (name, status, failed, text))
                    if book in ('list', 'loop'):
                        changed = {key for key, r in fleet.item_results(report).items() if r.get('changed')}
                        if len(changed) != count * len(instances):
                            sys.exit('%s set %d databases, not %d' % (name, len(changed), count * len(instances)))

            tool_times = []
            for _ in range(50):
                start = time.monotonic()
                subprocess.run([tool, '-v', databases[0]], env=dict(os.environ, DBCLIENT_INSTANCE=instances[0]),
                               stdout=subprocess.DEVNULL, check=True)
                tool_times.append(time.monotonic() - start)
        finally:
            f.stop()

    n = local_hosts + ssh_hosts
    empty = statistics.median(times['empty playbook'])
    print('%d hosts (%d local, %d over SSH to 127.0.0.1), forks 1, %d rounds, medians; every module run '
          'reads and sets every database' % (n, local_hosts, ssh_hosts, rounds))
    print()
    print('| playbook | wall s | per host ms | per host ms beyond the empty playbook |')
    print('|---|---|---|---|')
    for name in runs:
        wall = statistics.median(times[name])
        print('| %s | %.2f | %.0f | %.0f |' % (name, wall, wall / n * 1000, (wall - empty) / n * 1000))
    print()
    for book in ('list', 'loop'):
        one = statistics.median(times['module, %s %d' % ('list of' if book == 'list' else 'loop over', COUNTS[0])])
        many = statistics.median(times['module, %s %d' % ('list of' if book == 'list' else 'loop over',
                                                           COUNTS[-1])])
        print('module, %s: %d databases take %.2f times as long as %d' % (book, COUNTS[-1], many / one, COUNTS[0]))
    print('ncmtool -v alone, run from Python: %.1f ms per run (median of 50)' % (statistics.median(tool_times) * 1000))


if __name__ == '__main__':
    main()
