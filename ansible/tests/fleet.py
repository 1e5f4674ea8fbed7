"""A fleet of database hosts on this machine, for the collection's test and
its timing script: instances, an inventory of local hosts plus hosts reached
over SSH to an sshd started on the loopback address, the collection built
and installed, and ansible-playbook runs read back as JSON."""

import getpass
import json
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(HERE)
PACKAGES = {'ansible-playbook': 'ansible-core', 'ansible-galaxy': 'ansible-core', 'ansible-doc': 'ansible-core',
            'ssh': 'openssh-client', 'ssh-keygen': 'openssh-client', 'sshd': 'openssh-server'}


def find_programs():
    """Every program the fleet needs, or one line naming the packages to install."""
    found, missing = {}, set()
    for program, package in PACKAGES.items():
        path = shutil.which(program, path=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
        if path:
            found[program] = path
        else:
            missing.add(package)
    if missing:
        sys.exit('missing, install with: apt-get install -y ' + ' '.join(sorted(missing)))
    return found


def python_for_hosts():
    # The system's interpreter, which has no user site of a version manager in the way.
    return '/usr/bin/python3' if os.access('/usr/bin/python3', os.X_OK) else sys.executable


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def cfg_text(value):
    """A configuration file; None means one without the parameter (value 1)."""
    lines = ['# made by the fleet test', 'USER_VALUE = 7']
    if value is not None:
        lines.insert(1, 'NCHAR_MAPPING = %d' % value)
    return '\n'.join(lines) + '\n'


def make_instance(path, databases):
    """databases: name -> value, None (no parameter line) or raw text (str)."""
    os.makedirs(path)
    for name, value in databases.items():
        text = value if isinstance(value, str) else cfg_text(value)
        with open(os.path.join(path, name.upper() + '.cfg'), 'w') as f:
            f.write(text)


def snapshot(path):
    """Every file of an instance with its content and identity: a set replaces
    the file, so an unchanged inode and mtime mean no set reached it."""
    shot = {}
    for entry in sorted(os.listdir(path)):
        full = os.path.join(path, entry)
        st = os.stat(full)
        with open(full, 'rb') as f:
            shot[entry] = (f.read(), st.st_ino, st.st_mtime_ns)
    return shot


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Sshd(object):
    """An sshd on 127.0.0.1 with a host key and a client key made for it."""

    def __init__(self, work, programs):
        self.dir = os.path.join(work, 'sshd')
        os.makedirs(self.dir, mode=0o700)
        for key in ('host_key', 'client_key'):
            subprocess.run([programs['ssh-keygen'], '-q', '-t', 'ed25519', '-N', '', '-C', 'fleet-test',
                            '-f', os.path.join(self.dir, key)], check=True)
        shutil.copy(os.path.join(self.dir, 'client_key.pub'), os.path.join(self.dir, 'authorized_keys'))
        self.client_key = os.path.join(self.dir, 'client_key')
        self.known_hosts = os.path.join(self.dir, 'known_hosts')
        self.control_dir = os.path.join(self.dir, 'cp')
        os.makedirs(self.control_dir)
        self.ssh = programs['ssh']
        self.proc = None
        if os.geteuid() == 0:
            # sshd's privilege separation directory, which a minimal image may lack.
            os.makedirs('/run/sshd', mode=0o755, exist_ok=True)
        # Another process may take the free port before sshd does: try again.
        for _ in range(5):
            self.port = free_port()
            self._start(programs['sshd'])
            if self.proc:
                break
        if not self.proc:
            raise RuntimeError('sshd did not start:\n' + self.log())
        with open(os.path.join(self.dir, 'host_key.pub')) as f:
            kind, key = f.read().split()[:2]
        with open(self.known_hosts, 'w') as f:
            f.write('[127.0.0.1]:%d %s %s\n' % (self.port, kind, key))

    def _start(self, sshd):
        config = os.path.join(self.dir, 'sshd_config')
        with open(config, 'w') as f:
            f.write('\n'.join([
                'Port %d' % self.port, 'ListenAddress 127.0.0.1',
                'HostKey ' + os.path.join(self.dir, 'host_key'),
                'PidFile ' + os.path.join(self.dir, 'sshd.pid'),
                'AuthorizedKeysFile ' + os.path.join(self.dir, 'authorized_keys'),
                'PubkeyAuthentication yes', 'PasswordAuthentication no', 'KbdInteractiveAuthentication no',
                'PermitRootLogin prohibit-password', 'UsePAM no', 'StrictModes no',
                'Subsystem sftp internal-sftp', 'LogLevel VERBOSE', '']))
        with open(os.path.join(self.dir, 'sshd.log'), 'a') as log:
            proc = subprocess.Popen([sshd, '-D', '-e', '-f', config], stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=1).close()
                self.proc = proc
                return
            except OSError:
                time.sleep(0.05)
        proc.kill()
        proc.wait()

    def log(self):
        with open(os.path.join(self.dir, 'sshd.log')) as f:
            return f.read()

    def host_vars(self):
        return {'ansible_connection': 'ssh', 'ansible_host': '127.0.0.1', 'ansible_port': self.port,
                'ansible_user': getpass.getuser(), 'ansible_ssh_private_key_file': self.client_key,
                'ansible_ssh_common_args': '-F /dev/null -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes '
                                           '-o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile=' + self.known_hosts}

    def stop(self):
        # Ansible's persistent connections first, so that their sessions end with them.
        for entry in os.listdir(self.control_dir):
            run([self.ssh, '-F', '/dev/null', '-S', os.path.join(self.control_dir, entry), '-O', 'exit', 'x'])
        if self.proc:
            self.proc.terminate()
            self.proc.wait()


class Fleet(object):
    """The collection installed in a work directory, and playbook runs against it."""

    def __init__(self, work, programs, tool):
        self.work, self.programs, self.tool = work, programs, tool
        self.sshd = None
        self.extra_env = {}
        build = os.path.join(work, 'build')
        made = run([programs['ansible-galaxy'], 'collection', 'build', COLLECTION, '--output-path', build])
        if made.returncode != 0:
            raise RuntimeError('ansible-galaxy collection build failed:\n' + made.stdout + made.stderr)
        self.tarball = os.path.join(build, os.listdir(build)[0])
        self.collections = os.path.join(work, 'collections')
        put = run([programs['ansible-galaxy'], 'collection', 'install', self.tarball, '-p', self.collections])
        if put.returncode != 0:
            raise RuntimeError('ansible-galaxy collection install failed:\n' + put.stdout + put.stderr)
        for d in ('tmp-local', 'tmp-remote', 'cp'):
            os.makedirs(os.path.join(work, d))
        self.config = os.path.join(work, 'ansible.cfg')
        with open(self.config, 'w') as f:
            f.write('\n'.join([
                '[defaults]', 'collections_path = ' + self.collections,
                'local_tmp = ' + os.path.join(work, 'tmp-local'),
                'remote_tmp = ' + os.path.join(work, 'tmp-remote'),
                'callback_plugins = ' + os.path.join(HERE, 'callback'), 'stdout_callback = record',
                'forks = 20', 'interpreter_python = ' + python_for_hosts(), 'retry_files_enabled = False',
                '[ssh_connection]', 'pipelining = True', '']))

    def start_sshd(self):
        self.sshd = Sshd(self.work, self.programs)
        with open(self.config, 'a') as f:
            f.write('control_path_dir = %s\n' % self.sshd.control_dir)

    def stop(self):
        if self.sshd:
            self.sshd.stop()

    def env(self):
        env = dict(os.environ, ANSIBLE_CONFIG=self.config, ANSIBLE_NOCOLOR='1', ANSIBLE_FORCE_COLOR='0')
        env.pop('ANSIBLE_COLLECTIONS_PATH', None)
        env.update(self.extra_env)
        return env

    def inventory(self, name, hosts):
        """hosts: host name -> (connection vars, instance, list of databases, extra vars)."""
        group = {}
        for host, (conn, instance, databases, extra) in hosts.items():
            group[host] = dict(conn, dbclient_instance=instance, databases=databases, ncmtool_path=self.tool,
                               **extra)
        path = os.path.join(self.work, name + '.json')
        with open(path, 'w') as f:
            json.dump({'dbservers': {'hosts': group}}, f, indent=1)
        return path

    def playbook(self, inventory, playbook, *options):
        """Returns (status, the recorded results, the output as a person sees it)."""
        record = os.path.join(self.work, 'record.json')
        if os.path.exists(record):
            os.remove(record)
        done = run([self.programs['ansible-playbook'], '-i', inventory, playbook] + list(options),
                   env=dict(self.env(), FLEET_RECORD=record), cwd=self.work)
        text = done.stdout + done.stderr
        if not os.path.exists(record):
            raise RuntimeError('ansible-playbook recorded nothing (status %d):\n%s' % (done.returncode, text))
        with open(record) as f:
            return done.returncode, json.load(f), text

def local_host():
    return {'ansible_connection': 'local'}


def item_results(report):
    """(host, item) -> the module's result for that loop item (a dict item by
    its id) or for that database of a list, from a playbook of one task."""
    results = {}
    for play in report['plays']:
        for task in play['tasks']:
            for host, result in task['hosts'].items():
                for item in result.get('results', [result]):
                    if 'databases' in item and 'item' not in item:
                        for one in item['databases']:
                            results[(host, one['name'])] = one
                        continue
                    label = item.get('item')
                    results[(host, label.get('id') if isinstance(label, dict) else label)] = item
    return results


def readme_block(readme, marker):
    """The indented block of README between '<!-- MARKER' and '<!-- end of MARKER -->'."""
    lines, inside = [], False
    with open(readme) as f:
        for line in f:
            if line.startswith('<!-- ' + marker):
                inside = True
            elif line.startswith('<!-- end of ' + marker):
                break
            elif inside:
                lines.append(line[4:] if line.startswith('    ') else line.strip() + '\n')
    return ''.join(lines)
