"""What the module makes of each outcome of a set: run on its own, as Ansible
runs it on a host, over a tool whose answers the scripted double gives.

usage: outcomes_test.py MODULE DOUBLE_TOOL
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

# (label, SQLCODE of the set, what a get afterwards shows (a value, or a
# negative SQLCODE), failed, changed, after)
CASES = (
    ('set succeeds', 0, 0, False, True, 0),
    ('warning: active', 1301, 0, False, True, 0),
    ('nothing written (-1006)', -1006, 1, True, False, 1),
    ('locked (-1008)', -1008, 1, True, False, 1),
    ('replaced, flush failed (-1007)', -1007, 0, True, True, 0),
    ('replaced, then theirs (-1015)', -1015, 1, True, True, 1),
    ('replaced, then unreadable (-1015)', -1015, -1004, True, True, None),
)

# The tool: each run takes its answers from the variables of its option and
# turn, so that the get before the set, the set and the get after it differ.
WRAPPER = '''#!/bin/sh
turn=$(cat "$0.turn" 2>/dev/null || echo 0)
echo $((turn + 1)) > "$0.turn"
case "$1:$turn" in
-v:0) export NCMDOUBLE_VALUE=1 ;;
-u:*) export NCMDOUBLE_SQLCODE=%(set_code)d NCMDOUBLE_SQLSTATE=%(set_state)s NCMDOUBLE_VALUE=0 ;;
-v:*) %(after)s ;;
esac
exec %(tool)s "$@"
'''


def interpreter():
    """The Python that Ansible itself runs on, which has its module_utils."""
    playbook = shutil.which('ansible-playbook')
    if playbook:
        with open(playbook) as script:
            line = script.readline()
        if line.startswith('#!'):
            return line[2:].split()[0]
    return sys.executable


def run_case(module, tool, work, case):
    label, set_code, after_get, failed, changed, after = case
    wrapper = os.path.join(work, 'ncmtool-%d' % CASES.index(case))
    after_env = ('export NCMDOUBLE_VALUE=%d' % after_get if after_get >= 0 else
                 'export NCMDOUBLE_SQLCODE=%d NCMDOUBLE_SQLSTATE=58001' % after_get)
    with open(wrapper, 'w') as out:
        out.write(WRAPPER % dict(set_code=set_code, set_state='01Z01' if set_code > 0 else '58002',
                                 after=after_env, tool=tool))
    os.chmod(wrapper, 0o755)
    args = os.path.join(work, 'args.json')
    with open(args, 'w') as out:
        json.dump({'ANSIBLE_MODULE_ARGS': {'name': 'SAMPLE', 'ncmtool': wrapper}}, out)
    run = subprocess.run([interpreter(), module, args], capture_output=True, text=True)
    try:
        result = json.loads(run.stdout)
    except ValueError:
        return ['%s: no result (status %d): %s %s' % (label, run.returncode, run.stdout, run.stderr)]
    problems = []
    got = (bool(result.get('failed')), result.get('changed'), result.get('after'), result.get('sqlcode'))
    want = (failed, changed, after, set_code)
    if got != want:
        problems.append('%s: (failed, changed, after, sqlcode) %r, not %r' % (label, got, want))
    if failed and ('SQLCODE             = %d' % set_code) not in result.get('msg', ''):
        problems.append('%s: the message lacks the report: %r' % (label, result.get('msg')))
    return problems


def main():
    module, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    problems = []
    with tempfile.TemporaryDirectory(prefix='outcomes-test-') as work:
        for case in CASES:
            problems += run_case(module, tool, work, case)
    for problem in problems:
        print(problem)
    print('%d of %d cases as expected' % (len(CASES) - len({p.split(':')[0] for p in problems}), len(CASES)))
    sys.exit(1 if problems else 0)


if __name__ == '__main__':
    main()
