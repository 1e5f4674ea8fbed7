#!/usr/bin/env python3
"""Time per host of the module against Ansible's own command module running
`ncmtool -v`, over the same inventory (local hosts and hosts over SSH to an
sshd of its own), one host at a time (forks 1). Each round runs every
playbook once, in a shuffled order; prints medians.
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

DATABASES = ['SALES', 'STOCK', 'HR']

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
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    local_hosts = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    ssh_hosts = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    programs = fleet.find_programs()
    with tempfile.TemporaryDirectory(prefix='fleet-bench-') as work:
        f = fleet.Fleet(work, programs, tool)
        try:
            f.start_sshd()
            f.extra_env['ANSIBLE_FORKS'] = '1'
            hosts, instances = {}, []
            for i in range(local_hosts + ssh_hosts):
                over_ssh = i >= local_hosts
                name = '%s%02d' % ('ssh' if over_ssh else 'local', i)
                instance = os.path.join(work, 'hosts', name)
                fleet.make_instance(instance, {db: 0 for db in DATABASES})
                instances.append(instance)
                hosts[name] = (f.sshd.host_vars() if over_ssh else fleet.local_host(), instance, DATABASES, {})
            inventory = f.inventory('bench', hosts)
            books = {}
            for label, text in (('module', fleet.readme_block(readme, 'fleet playbook')),
                                ('command', COMMAND_PLAYBOOK), ('empty', EMPTY_PLAYBOOK)):
                books[label] = os.path.join(work, label + '.yml')
                with open(books[label], 'w') as out:
                    out.write(text)

            def reset(value):
                for instance in instances:
                    for db in DATABASES:
                        with open(os.path.join(instance, db + '.cfg'), 'w') as out:
                            out.write(fleet.cfg_text(value))

            # name -> (playbook, value every database holds before the run)
            runs = {'empty playbook': ('empty', 0), 'command: ncmtool -v': ('command', 0),
                    'module, all 0 (reads only)': ('module', 0), 'module, all 1 (reads and sets)': ('module', 1)}
            times = {name: [] for name in runs}
            for _ in range(rounds):
                order = list(runs)
                random.shuffle(order)
                for name in order:
                    book, value = runs[name]
                    reset(value)
                    start = time.monotonic()
                    status, report, text = f.playbook(inventory, books[book])
                    times[name].append(time.monotonic() - start)
                    failed = [h for h, s in report['stats'].items() if s['failures'] or s['unreachable']]
                    if status != 0 or failed:
                        sys.exit('%s failed (status %d) on %s:\n%s' % (name, status, failed, text))

            tool_times = []
            for _ in range(50):
                start = time.monotonic()
                subprocess.run([tool, '-v', 'SALES'], env=dict(os.environ, DBCLIENT_INSTANCE=instances[0]),
                               stdout=subprocess.DEVNULL, check=True)
                tool_times.append(time.monotonic() - start)
        finally:
            f.stop()

    n = local_hosts + ssh_hosts
    empty = statistics.median(times['empty playbook'])
    print('%d hosts (%d local, %d over SSH to 127.0.0.1), %d databases each, forks 1, %d rounds, medians'
          % (n, local_hosts, ssh_hosts, len(DATABASES), rounds))
    print()
    print('| playbook | wall s | per host ms | per host ms beyond the empty playbook |')
    print('|---|---|---|---|')
    for name in runs:
        wall = statistics.median(times[name])
        print('| %s | %.2f | %.0f | %.0f |' % (name, wall, wall / n * 1000, (wall - empty) / n * 1000))
    print()
    print('ncmtool -v alone, run from Python: %.1f ms per run (median of 50)' % (statistics.median(tool_times) * 1000))


if __name__ == '__main__':
    main()
