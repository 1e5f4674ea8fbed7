#!/usr/bin/env python3
"""Power loss at any instant of one set: every crash state, checked.

Records one set under strace, builds from the record every state that a
file system may leave after a power cut at each point of it, under two
models (ext4 data=ordered; the weakest POSIX allows), and checks each state
as a user meets it after reboot. Runs our store, builds of it with a flush
taken out or moved (each must be caught), and the peer git config set.

Usage: explore.py --tool NCMTOOL [--fault-library SO] [--mutant NAME=NCMTOOL]...
                  [--work DIR] [--weak-cap N]
Exit status: 0 when every state of our store passes and every mutant fails
somewhere; 1 otherwise; 77 when strace is missing or cannot trace.
"""

import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys

ACL = "system.posix_acl_access"
UMASK = 0o022
# Syscalls that may change a file, a name or durability; with open, close
# and dup we follow descriptors. Any other change to the instance stops the run.
TRACED = ("open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,truncate,fallocate,"
          "fchmod,fchmodat,chmod,fchown,fchownat,chown,lchown,fsetxattr,setxattr,lsetxattr,"
          "fremovexattr,removexattr,lremovexattr,fsync,fdatasync,sync,syncfs,sync_file_range,"
          "rename,renameat,renameat2,unlink,unlinkat,link,linkat,symlink,symlinkat,mkdir,mkdirat,"
          "rmdir,mknod,mknodat,close,dup,dup2,dup3,fcntl,lseek")
NAME_OPS = ("link", "rename", "unlink")
DATA_OPS = ("write", "trunc")
META_OPS = ("chmod", "chown", "setxattr", "rmxattr")


class Explorer(Exception):
    """The explorer itself cannot go on (not a finding about the store)."""


# ---------------------------------------------------------------- files

def snapshot(path):
    """The instance as {name: (data, mode, uid, gid, xattrs)}."""
    state = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        st = os.lstat(full)
        if not os.path.isfile(full) or os.path.islink(full):
            raise Explorer(f"{full}: not a regular file")
        with open(full, "rb") as f:
            data = f.read()
        xattrs = {}
        for attr in os.listxattr(full, follow_symlinks=False):
            if attr.startswith("user.") or attr == ACL:
                xattrs[attr] = os.getxattr(full, attr, follow_symlinks=False)
        state[name] = (data, st.st_mode & 0o7777, st.st_uid, st.st_gid, tuple(sorted(xattrs.items())))
    return state


def materialize(state, path, directory=None):
    """Builds state at path, a directory with (uid, gid, mode) directory."""
    if os.path.exists(path):
        shutil.rmtree(path)
    os.mkdir(path, 0o755)
    for name, (data, mode, uid, gid, xattrs) in state.items():
        full = os.path.join(path, name)
        with open(full, "wb") as f:
            f.write(data)
        os.chown(full, uid, gid)
        for attr, value in xattrs:
            os.setxattr(full, attr, value)
        # After the ACL, whose mask chmod sets from the group bits.
        os.chmod(full, mode)
    if directory:
        os.chown(path, directory[0], directory[1])
        os.chmod(path, directory[2])
    # A state the kernel would not hold as built is the explorer's error.
    if snapshot(path) != state:
        raise Explorer(f"{path}: built state differs from the model")


# ---------------------------------------------------------------- model

def acl_entries(raw):
    return [list(int.from_bytes(raw[i:i + n], "little") for i, n in ((at, 2), (at + 2, 2), (at + 4, 4)))
            for at in range(4, len(raw), 8)]


def acl_raw(version, entries):
    out = version
    for tag, perm, ident in entries:
        out += tag.to_bytes(2, "little") + perm.to_bytes(2, "little") + ident.to_bytes(4, "little")
    return out


class Inode:
    __slots__ = ("data", "mode", "uid", "gid", "xattrs")

    def __init__(self, data, mode, uid, gid, xattrs):
        self.data, self.mode, self.uid, self.gid, self.xattrs = data, mode, uid, gid, dict(xattrs)

    def copy(self):
        return Inode(self.data, self.mode, self.uid, self.gid, self.xattrs)

    def entry(self):
        return (self.data, self.mode, self.uid, self.gid, tuple(sorted(self.xattrs.items())))

    # The kernel keeps an ACL and the permission bits in step both ways.
    def chmod(self, mode):
        self.mode = mode & 0o7777
        if ACL in self.xattrs:
            raw = self.xattrs[ACL]
            entries = acl_entries(raw)
            has_mask = any(tag == 0x10 for tag, _, _ in entries)
            for e in entries:
                if e[0] == 0x01:
                    e[1] = (mode >> 6) & 7
                elif e[0] == 0x10 or (e[0] == 0x04 and not has_mask):
                    e[1] = (mode >> 3) & 7
                elif e[0] == 0x20:
                    e[1] = mode & 7
            self.xattrs[ACL] = acl_raw(raw[:4], entries)

    def set_acl(self, raw):
        entries = acl_entries(raw)
        bits = {tag: perm for tag, perm, _ in entries}
        group = bits.get(0x10, bits.get(0x04, 0))
        self.mode = (self.mode & ~0o777) | (bits.get(0x01, 0) << 6) | (group << 3) | bits.get(0x20, 0)
        if len(entries) > 3:
            self.xattrs[ACL] = raw
        else:
            self.xattrs.pop(ACL, None)


class State:
    def __init__(self, names, inodes, templates):
        self.names, self.inodes, self.templates = names, inodes, templates

    def copy(self):
        return State(dict(self.names), {k: v.copy() for k, v in self.inodes.items()}, self.templates)

    def inode(self, ino):
        if ino not in self.inodes:
            self.inodes[ino] = self.templates[ino].copy()
        return self.inodes[ino]

    def apply(self, op, variant="full"):
        kind = op["kind"]
        if kind == "link":
            self.inode(op["ino"])
            self.names[op["name"]] = op["ino"]
        elif kind == "rename":
            self.inode(op["ino"])
            if self.names.get(op["old"]) == op["ino"]:
                del self.names[op["old"]]
            self.names[op["new"]] = op["ino"]
        elif kind == "unlink":
            if self.names.get(op["name"]) == op["ino"]:
                del self.names[op["name"]]
        elif kind == "write":
            node = self.inode(op["ino"])
            data = op["data"]
            if variant == "half":
                data = data[:len(data) // 2]
            elif variant == "zeros":
                data = bytes(len(data))
            elif variant.startswith("pages"):
                data = data[:int(variant[5:]) * 4096]
            at = op["offset"]
            old = node.data + bytes(max(0, at - len(node.data)))
            node.data = old[:at] + data + old[at + len(data):]
        elif kind == "trunc":
            node = self.inode(op["ino"])
            node.data = node.data[:op["size"]] + bytes(max(0, op["size"] - len(node.data)))
        elif kind == "chmod":
            self.inode(op["ino"]).chmod(op["mode"])
        elif kind == "chown":
            node = self.inode(op["ino"])
            node.uid = op["uid"] if op["uid"] != -1 else node.uid
            node.gid = op["gid"] if op["gid"] != -1 else node.gid
        elif kind == "setxattr":
            node = self.inode(op["ino"])
            if op["attr"] == ACL:
                node.set_acl(op["value"])
            else:
                node.xattrs[op["attr"]] = op["value"]
        elif kind == "rmxattr":
            self.inode(op["ino"]).xattrs.pop(op["attr"], None)

    def entries(self):
        return {name: self.inodes[ino].entry() for name, ino in sorted(self.names.items())}


def initial_state(snap, templates=None):
    names, inodes = {}, {}
    for i, (name, (data, mode, uid, gid, xattrs)) in enumerate(snap.items()):
        names[name] = f"old{i}"
        inodes[f"old{i}"] = Inode(data, mode, uid, gid, xattrs)
    return State(names, inodes, templates if templates is not None else {})


# ---------------------------------------------------------------- record

LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+|0x[0-9a-f]+)(<[^>]*>)?(.*)$")


def split_args(text):
    args, depth, start, quoted = [], 0, 0, False
    for i, c in enumerate(text):
        if c == '"':
            quoted = not quoted
        elif quoted:
            continue
        elif c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:].strip())
    return args


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def string_arg(arg):
    if not (arg.startswith('"') and arg.endswith('"')):
        raise Explorer(f"not a whole string in the record: {arg[:60]}")
    return unhex(arg[1:-1])


def fd_arg(arg):
    """(number, path or None) of a descriptor as strace -y shows it."""
    m = re.match(r"^(-?\d+|AT_FDCWD)(?:<([^>]*)>)?", arg)
    number = -100 if m.group(1) == "AT_FDCWD" else int(m.group(1))
    return number, unhex(m.group(2)).decode() if m.group(2) else None


def int_arg(arg):
    return int(arg, 0) if not arg.startswith("0") or arg == "0" else int(arg, 8)


class Recorder:
    """Turns a strace record into the changes it made to the instance."""

    def __init__(self, instance, snap, cwd, uid, gid):
        self.instance, self.cwd, self.uid, self.gid = instance, cwd, uid, gid
        self.live = initial_state(snap)
        self.fds = {}
        self.ops = []
        self.count = 0

    def path_of(self, dirfd, path):
        number, where = fd_arg(dirfd)
        if not path.startswith("/"):
            base = where or (self.cwd if number == -100 else self.fds.get(number, {}).get("path"))
            if base is None:
                raise Explorer(f"no directory known for {dirfd}")
            path = os.path.join(base, path)
        return os.path.normpath(path)

    def name_of(self, path):
        """The entry name when path is in the instance, "." for the instance itself."""
        if path == self.instance:
            return "."
        return os.path.basename(path) if os.path.dirname(path) == self.instance else None

    def emit(self, op):
        names = [n for n, i in self.live.names.items() if i == op.get("ino")]
        op["file"] = names[0] if names else op.get("name", "?")
        self.ops.append(op)
        self.live.apply(op)

    def open(self, path, flags, mode):
        name = self.name_of(path)
        if name is None:
            return None
        if name == ".":
            return {"dir": True, "path": path}
        ino = self.live.names.get(name)
        if ino is None:
            if "O_CREAT" not in flags:
                raise Explorer(f"{name} opened but not there in the model")
            self.count += 1
            ino = f"new{self.count}"
            self.live.templates[ino] = Inode(b"", mode & ~UMASK & 0o7777, self.uid, self.gid, {})
            self.emit({"kind": "link", "name": name, "ino": ino})
        elif "O_TRUNC" in flags and ("O_WRONLY" in flags or "O_RDWR" in flags):
            self.emit({"kind": "trunc", "ino": ino, "size": 0})
        return {"ino": ino, "pos": 0, "append": "O_APPEND" in flags, "path": path}

    def file_fd(self, pid, arg):
        number, _ = fd_arg(arg)
        entry = self.fds.get((pid, number))
        return entry if entry and not entry.get("dir") else None

    def line(self, text):
        m = LINE.match(text)
        if not m:
            if "resumed>" in text or "<unfinished" in text:
                raise Explorer("interleaved processes in the record")
            return
        pid, call, args, ret = int(m.group(1)), m.group(2), split_args(m.group(3)), int(m.group(4), 0)
        if ret < 0:
            return
        inst = None
        if call in ("open", "openat", "creat"):
            if call == "openat":
                path, flags = self.path_of(args[0], string_arg(args[1]).decode()), args[2]
                mode = int_arg(args[3]) if len(args) > 3 else 0
            else:
                path = self.path_of("AT_FDCWD", string_arg(args[0]).decode())
                flags = args[1] if call == "open" else "O_CREAT|O_WRONLY|O_TRUNC"
                mode = int_arg(args[-1]) if call == "creat" or len(args) > 2 else 0
            entry = self.open(path, flags, mode)
            if entry:
                self.fds[(pid, ret)] = entry
            else:
                self.fds.pop((pid, ret), None)
        elif call == "close":
            self.fds.pop((pid, fd_arg(args[0])[0]), None)
        elif call in ("dup", "dup2", "dup3") or (call == "fcntl" and args[1].startswith("F_DUPFD")):
            entry = self.fds.get((pid, fd_arg(args[0])[0]))
            if entry:
                self.fds[(pid, ret)] = entry
            else:
                self.fds.pop((pid, ret), None)
        elif call in ("write", "pwrite64"):
            entry = self.file_fd(pid, args[0])
            if entry:
                data = string_arg(args[1])[:ret]
                node = self.live.inode(entry["ino"])
                if call == "pwrite64":
                    offset = int(args[3])
                else:
                    offset = len(node.data) if entry["append"] else entry["pos"]
                    entry["pos"] = offset + len(data)
                self.emit({"kind": "write", "ino": entry["ino"], "offset": offset, "data": data,
                           "append": offset + len(data) > len(node.data)})
        elif call == "fcntl":
            pass
        elif call == "lseek":
            entry = self.file_fd(pid, args[0])
            if entry:
                entry["pos"] = ret
        elif call == "ftruncate":
            entry = self.file_fd(pid, args[0])
            if entry:
                self.emit({"kind": "trunc", "ino": entry["ino"], "size": int(args[1])})
        elif call in ("fchmod", "chmod", "fchmodat"):
            ino = self.target(pid, call, args)
            if ino:
                self.emit({"kind": "chmod", "ino": ino, "mode": int_arg(args[-1] if call != "fchmodat" else args[2])})
        elif call == "fchown":
            entry = self.file_fd(pid, args[0])
            if entry:
                self.emit({"kind": "chown", "ino": entry["ino"], "uid": int(args[1]), "gid": int(args[2])})
        elif call in ("fsetxattr", "fremovexattr"):
            entry = self.file_fd(pid, args[0])
            if entry:
                attr = string_arg(args[1]).decode()
                if call == "fsetxattr":
                    self.emit({"kind": "setxattr", "ino": entry["ino"], "attr": attr,
                               "value": string_arg(args[2])[:int(args[3])]})
                else:
                    self.emit({"kind": "rmxattr", "ino": entry["ino"], "attr": attr})
        elif call in ("fsync", "fdatasync"):
            number = fd_arg(args[0])[0]
            entry = self.fds.get((pid, number))
            if entry and entry.get("dir"):
                self.emit({"kind": "dirsync"})
            elif entry:
                # fdatasync need not flush the mode, owner or attributes.
                self.emit({"kind": "fsync", "ino": entry["ino"], "meta": call == "fsync"})
        elif call in ("sync", "syncfs"):
            self.emit({"kind": "syncall"})
        elif call in ("rename", "renameat", "renameat2"):
            if call == "rename":
                old, new = (self.path_of("AT_FDCWD", string_arg(a).decode()) for a in args[:2])
            else:
                old = self.path_of(args[0], string_arg(args[1]).decode())
                new = self.path_of(args[2], string_arg(args[3]).decode())
            if call == "renameat2" and args[4] not in ("0", "RENAME_NOREPLACE"):
                raise Explorer(f"rename flags {args[4]} are not modelled")
            a, b = self.name_of(old), self.name_of(new)
            if a and b:
                self.emit({"kind": "rename", "old": a, "new": b, "ino": self.live.names[a],
                           "replaces": b in self.live.names})
            elif a or b:
                raise Explorer("a rename into or out of the instance is not modelled")
        elif call in ("unlink", "unlinkat"):
            if call == "unlink":
                path, flags = self.path_of("AT_FDCWD", string_arg(args[0]).decode()), "0"
            else:
                path, flags = self.path_of(args[0], string_arg(args[1]).decode()), args[2]
            name = self.name_of(path)
            if name and name != "." and "AT_REMOVEDIR" not in flags:
                self.emit({"kind": "unlink", "name": name, "ino": self.live.names[name]})
            elif name:
                inst = call
        else:
            inst = call if any(self.name_of(self.path_of("AT_FDCWD", string_arg(a).decode())) for a in args
                               if a.startswith('"')) or self.file_fd(pid, args[0]) else None
        if inst:
            raise Explorer(f"{call} on the instance is not modelled")

    def target(self, pid, call, args):
        if call == "fchmod":
            entry = self.file_fd(pid, args[0])
            return entry["ino"] if entry else None
        path = self.path_of(args[0] if call == "fchmodat" else "AT_FDCWD",
                            string_arg(args[1] if call == "fchmodat" else args[0]).decode())
        name = self.name_of(path)
        return self.live.names.get(name) if name and name != "." else None


def record(argv, instance, env, work, writer):
    """Runs argv under strace, as writer (uid, gid): its exit status and the
    changes it made."""
    trace = os.path.join(work, "trace")
    snap = snapshot(instance)
    env = dict(env)
    preload = env.pop("LD_PRELOAD", None)
    command = ["strace", "-f", "-qq", "-y", "-xx", "-s", "1048576", "-e", "trace=" + TRACED, "-o", trace]
    if preload:
        command += ["-E", "LD_PRELOAD=" + preload]
    run = subprocess.run(command + argv, env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=lambda: os.umask(UMASK))
    if not os.path.exists(trace) or os.path.getsize(trace) == 0:
        raise Explorer(f"strace recorded nothing: {run.stderr.decode(errors='replace').strip()}")
    recorder = Recorder(os.path.realpath(instance), snap, work, *writer)
    with open(trace, encoding="ascii", errors="replace") as f:
        for text in f:
            recorder.line(text.rstrip("\n"))
    # The model must end where the real file system did.
    if recorder.live.entries() != snapshot(instance):
        raise Explorer("the record does not explain the instance after the run")
    return run.returncode, recorder.ops, recorder.live.templates


# ---------------------------------------------------------------- models

def flushed(ops, j, crash, dir_op):
    """Whether op j is durable before the crash point: a later flush of its
    file (a name change: of the directory) or of everything."""
    op = ops[j]
    for b in range(j + 1, crash):
        kind = ops[b]["kind"]
        if kind == "syncall":
            return True
        if dir_op and kind == "dirsync":
            return True
        if not dir_op and kind == "fsync" and ops[b]["ino"] == op["ino"] and (
                ops[b]["meta"] or op["kind"] in DATA_OPS):
            return True
    return False


CAPPED = [0]  # crash points whose subsets were cut down to the cap


def subsets(n, cap):
    if 2 ** n <= cap:
        yield from itertools.product((False, True), repeat=n)
        return
    CAPPED[0] += 1
    for size in range(3):
        for picked in itertools.combinations(range(n), size):
            yield tuple(k not in picked for k in range(n))
            yield tuple(k in picked for k in range(n))


def weak_states(ops, crash, cap):
    """Every unflushed change may be lost, any subset survive (applied in
    the order made, which is the only order between changes to one object),
    and an unflushed append survive whole, half or as zeros. Over cap
    combinations: only those that lose or keep at most two changes."""
    free = [j for j in range(crash) if ops[j]["kind"] in NAME_OPS + DATA_OPS + META_OPS
            and not flushed(ops, j, crash, ops[j]["kind"] in NAME_OPS)]
    for kept in subsets(len(free), cap):
        variants = [("full", "half", "zeros") if keep and ops[j]["kind"] == "write" and ops[j]["append"] else ("full",)
                    for j, keep in zip(free, kept)]
        for chosen in itertools.product(*variants):
            plan = {j: v for j, keep, v in zip(free, kept, chosen) if keep}
            yield [(j, plan.get(j, "full")) for j in range(crash)
                   if j in plan or (j not in free and ops[j]["kind"] not in ("fsync", "dirsync", "syncall"))]


def ext4_states(ops, crash, _cap):
    """ext4, data=ordered, delayed allocation with auto_da_alloc, as its
    documentation gives them: metadata (names, mode, owner, attributes,
    size) commits in the order made, so a crash keeps a prefix of it; a
    flush commits at least through the flushed file's last change. A file's
    new data reach the disk before the metadata that shows them, and
    unflushed they may all stay behind, except that a rename over an
    existing file first writes out the renamed file's data."""
    meta = [j for j in range(crash) if ops[j]["kind"] in NAME_OPS + META_OPS or ops[j]["kind"] == "trunc"]
    least = 0
    for b in range(crash):
        kind = ops[b]["kind"]
        if kind in ("fsync", "dirsync", "syncall"):
            for k, j in enumerate(meta):
                if j < b and (kind == "syncall" or (kind == "dirsync" and ops[j]["kind"] in NAME_OPS)
                              or (kind == "fsync" and ops[j].get("ino") == ops[b]["ino"])):
                    least = max(least, k + 1)
    writes = {}
    for j in range(crash):
        if ops[j]["kind"] == "write":
            writes.setdefault(ops[j]["ino"], []).append(j)
    for m in range(least, len(meta) + 1):
        committed = set(meta[:m])
        ranges = []
        for ino, js in writes.items():
            forced = 0
            for n, j in enumerate(js):
                if any((ops[b]["kind"] == "fsync" and ops[b]["ino"] == ino) or ops[b]["kind"] == "syncall" or
                       (ops[b]["kind"] == "rename" and ops[b]["ino"] == ino and ops[b]["replaces"] and b in committed)
                       for b in range(j + 1, crash)):
                    forced = n + 1
            # Written back in order; a long write may stop at a page boundary.
            options = [(n, "full") for n in range(forced, len(js) + 1)]
            options += [(n, f"pages{p}") for n in range(forced, len(js))
                        for p in range(1, (len(ops[js[n]]["data"]) - 1) // 4096 + 1)]
            ranges.append((js, options))
        for picks in itertools.product(*(options for _, options in ranges)):
            data = {}
            for (js, _), (n, last) in zip(ranges, picks):
                data.update({j: "full" for j in js[:n]})
                if last != "full":
                    data[js[n]] = last
            yield [(j, data[j] if j in data else "full") for j in range(crash) if j in committed or j in data]


MODELS = (("ext4", ext4_states), ("weak", weak_states))


# ---------------------------------------------------------------- checks

class Peer:
    """How a user reads and sets one file, and what its leftovers look like."""

    def __init__(self, name, get, put, cfg, leftover, env=None):
        self.name, self.get, self.put, self.cfg, self.leftover = name, get, put, cfg, leftover
        self.env = env or {}

    def run(self, argv, instance, writer=None):
        """As writer (uid, gid) when given, else as this process."""
        if writer and writer[0] != os.geteuid():
            argv = ["setpriv", f"--reuid={writer[0]}", f"--regid={writer[1]}", f"--groups={writer[1]}"] + argv
        env = dict(os.environ, **self.env, DBCLIENT_INSTANCE=instance)
        env.pop("LD_PRELOAD", None)
        env.pop("NCMFAULT", None)
        done = subprocess.run([a.replace("@", instance) for a in argv], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, preexec_fn=lambda: os.umask(UMASK))
        return done.returncode, done.stdout


def check(peer, state, before, after, meta, final, succeeded, instance, refs, writer, directory):
    """The first thing a user would find wrong with the state, as the writer
    meets it in that directory, or None. meta is what the new file must
    have: the old file's owner, mode and attributes, but for the owner a
    writer other than root becomes (not what the set produced, so that a
    set that drops set-id bits or an attribute is caught)."""
    materialize(state, instance, directory)
    if peer.cfg not in state:
        return "file gone", ""
    if state[peer.cfg][0] not in (before[peer.cfg][0], after[peer.cfg][0]):
        return "text neither old nor new", repr(state[peer.cfg][0])
    if state[peer.cfg][1:] not in (before[peer.cfg][1:], meta):
        return "owner, mode or attributes neither old nor kept", str(state[peer.cfg][1:])
    for name, entry in before.items():
        if name != peer.cfg and not peer.leftover(name) and state.get(name) != entry:
            return "another file changed", name
    if final and state[peer.cfg][0] != (after if succeeded else before)[peer.cfg][0]:
        return ("value lost after the set reported success", "") if succeeded else ("refused set changed the value", "")
    got = peer.run(peer.get, instance, writer)
    if got not in refs[:2]:
        return "get fails or shows another value", f"status {got[0]}, {got[1]!r}"
    status, out = peer.run(peer.put, instance, writer)
    if status != 0:
        return "next set fails", f"status {status}, {out!r}"
    left = sorted(n for n in os.listdir(instance) if peer.leftover(n))
    if left:
        return "next set leaves a leftover", ", ".join(left)
    if peer.run(peer.get, instance, writer) != refs[-1]:
        return "next set not seen by a get", ""
    return None


def describe(ops, crash, kept):
    done = ops[crash - 1] if crash else None
    where = f"after {show(done)}" if done else "before the first change"
    present = dict(kept)
    lost = [show(ops[j]) for j in range(crash) if j not in present and ops[j]["kind"] not in ("fsync", "dirsync", "syncall")]
    partial = [f"{show(ops[j])} as {v}" for j, v in kept if v != "full"]
    return where + (f"; lost: {', '.join(lost)}" if lost else "") + (f"; torn: {', '.join(partial)}" if partial else "")


def show(op):
    kind = op["kind"]
    if kind == "rename":
        return f"rename {op['old']} -> {op['new']}"
    if kind in ("link", "unlink"):
        return f"{'create' if kind == 'link' else 'unlink'} {op['name']}"
    if kind == "write":
        return f"write {len(op['data'])} bytes to {op['file']}"
    if kind == "dirsync":
        return "fsync of the directory"
    if kind == "fsync":
        return f"{'fsync' if op['meta'] else 'fdatasync'} {op['file']}"
    return f"{kind} {op['file']}"


def explore(peer, case, env, work, cap, log):
    """Records the case's set and checks every crash state under each model:
    {model: (crash points, combinations, distinct states, failures, {kind: count})}."""
    instance = os.path.realpath(os.path.join(work, "instance"))
    if os.path.exists(instance):
        shutil.rmtree(instance)
    os.mkdir(instance, 0o755)
    case["plant"](instance)
    before = snapshot(instance)
    # A member of the file's group sets it, or root.
    writer = case.get("writer", (os.geteuid(), os.getegid()))
    dir_st = os.stat(instance)
    directory = (dir_st.st_uid, dir_st.st_gid, dir_st.st_mode & 0o7777)
    argv = [a.replace("@", instance) for a in peer.put]
    if writer[0] != os.geteuid():
        argv = ["setpriv", f"--reuid={writer[0]}", f"--regid={writer[1]}", f"--groups={writer[1]}"] + argv
    status, ops, templates = record(argv, instance, dict(os.environ, **peer.env, **env, DBCLIENT_INSTANCE=instance),
                                    work, writer)
    after = snapshot(instance)
    # Only root can give a file away: anyone else's set makes them the owner.
    old = before[peer.cfg]
    meta = (old[1], old[2] if writer[0] == 0 else writer[0]) + old[3:]
    succeeded = status == 0
    if succeeded != case["succeeds"]:
        raise Explorer(f"{peer.name} {case['name']}: the set ended with status {status}")
    if not succeeded and after != before:
        raise Explorer(f"{peer.name} {case['name']}: the refused set changed the instance")
    # What a get shows before, after, and after a next set from the old state.
    refs = []
    for snap in (before, after):
        materialize(snap, instance, directory)
        refs.append(peer.run(peer.get, instance, writer))
    if peer.run(peer.put, instance, writer)[0] != 0:
        raise Explorer(f"{peer.name} {case['name']}: a set on the old state fails")
    refs.append(peer.run(peer.get, instance, writer))
    if any(status != 0 for status, _ in refs):
        raise Explorer(f"{peer.name} {case['name']}: get fails before or after the set: {refs}")
    result = {}
    for model, states in MODELS:
        seen, failures, kinds, examples, tried = {}, 0, {}, {}, 0
        for crash in range(len(ops) + 1):
            for kept in states(ops, crash, cap):
                tried += 1
                state = initial_state(before, templates)
                for j, variant in kept:
                    state.apply(ops[j], variant)
                key = (tuple(state.entries().items()), crash == len(ops))
                if key in seen:
                    continue
                problem = check(peer, dict(key[0]), before, after, meta, key[1], succeeded, instance, refs, writer,
                                directory)
                seen[key] = problem
                if problem:
                    failures += 1
                    kinds[problem[0]] = kinds.get(problem[0], 0) + 1
                    if problem[0] not in examples:
                        examples[problem[0]] = f"{describe(ops, crash, kept)}: {problem[0]} {problem[1]}"
        result[model] = (len(ops) + 1, tried, len(seen), failures, kinds)
        log(f"  {peer.name} {case['name']} {model}: {len(ops)} changes, {len(ops) + 1} crash points, "
            f"{tried} combinations, {len(seen)} distinct states, {failures} failed")
        for kind, count in kinds.items():
            log(f"    {count} x {kind}, e.g. {examples[kind]}")
    return result


# ---------------------------------------------------------------- cases

def plant(files, owner=None, acl=None, xattrs=(), mode=None, directory=None):
    """Files (the configuration first) and, with directory (uid, gid, mode),
    the instance directory's owner and mode."""
    def make(instance):
        for name, text in files.items():
            path = os.path.join(instance, name)
            with open(path, "wb") as f:
                f.write(text)
            os.chmod(path, 0o640 if owner else 0o644)
        cfg = os.path.join(instance, next(iter(files)))
        if owner:
            os.chown(cfg, *owner)
        if mode is not None:
            os.chmod(cfg, mode)
        if directory:
            os.chown(instance, directory[0], directory[1])
            os.chmod(instance, directory[2])
        for attr, value in xattrs:
            os.setxattr(cfg, attr, value)
        if acl:
            subprocess.run(["setfacl", "-m", acl, cfg], check=True)
    return make


OURS = [
    {"name": "change", "succeeds": True,
     "plant": plant({"SAMPLE.cfg": b"# Demo\nNCHAR_MAPPING = 1\nUSER_VALUE = 7\n", "OTHER.cfg": b"NCHAR_MAPPING = 1\n"})},
    {"name": "append", "succeeds": True,
     "plant": plant({"SAMPLE.cfg": b"# No final newline\r\nUSER_VALUE = 7"})},
    {"name": "acl-attrs", "succeeds": True, "root": True,
     "plant": plant({"SAMPLE.cfg": b"NCHAR_MAPPING = 1\n"}, owner=(1234, 2345), acl="u:4321:rw",
                    xattrs=[("user.origin", b"site\x00tool"), ("user.note", b"x" * 300)])},
    # Set-id bits, which a write by anyone but root clears: kept only when
    # the mode is given after the text.
    {"name": "set-id", "succeeds": True, "root": True,
     "plant": plant({"SAMPLE.cfg": b"NCHAR_MAPPING = 1\n"}, owner=(1234, 2345), mode=0o6660)},
    # A file above one page, whose data may reach the disk a page at a time.
    {"name": "two-pages", "succeeds": True,
     "plant": plant({"SAMPLE.cfg": b"# " + b"x" * 5000 + b"\nNCHAR_MAPPING = 1\nUSER_VALUE = 7\n"})},
    # A member of the file's group, in an instance they may search and write
    # but not list: the set flushes the file system in place of the directory.
    {"name": "member-search-only", "succeeds": True, "root": True, "writer": (1235, 2346),
     "plant": plant({"SAMPLE.cfg": b"NCHAR_MAPPING = 1\n"}, owner=(1234, 2346), mode=0o660,
                    directory=(0, 2346, 0o730))},
    {"name": "leftover", "succeeds": True,
     "plant": plant({"SAMPLE.cfg": b"NCHAR_MAPPING = 1\n", f"SAMPLE.cfg.{os.geteuid()}.new": b"NCHAR_MAPPING = 5\n"})},
    {"name": "refused-fsync", "succeeds": False, "fault": "fsync:5",
     "plant": plant({"SAMPLE.cfg": b"NCHAR_MAPPING = 1\n"})},
    {"name": "refused-rename", "succeeds": False, "fault": "rename:5",
     "plant": plant({"SAMPLE.cfg": b"NCHAR_MAPPING = 1\n"})},
]

GIT = [
    {"name": "change", "succeeds": True,
     "plant": plant({"config": b"[core]\n\tbare = false\n[user]\n\tname = A\n"})},
]


def ours(tool, label):
    return Peer(label, [tool, "-v", "sample"], [tool, "-u", "sample"], "SAMPLE.cfg",
                lambda n: n.startswith("SAMPLE.cfg.") and n.endswith(".new"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--fault-library")
    parser.add_argument("--mutant", action="append", default=[], metavar="NAME=NCMTOOL")
    parser.add_argument("--work", default=os.path.join(os.getcwd(), "crash-work"))
    parser.add_argument("--weak-cap", type=int, default=4096,
                        help="most subsets of unflushed changes tried at one crash point")
    opts = parser.parse_args()
    # The recorded run starts in the work directory.
    opts.tool = os.path.abspath(opts.tool)
    opts.mutant = [m.split("=", 1)[0] + "=" + os.path.abspath(m.split("=", 1)[1]) for m in opts.mutant]
    opts.fault_library = opts.fault_library and os.path.abspath(opts.fault_library)
    if not shutil.which("strace"):
        print("explore: strace is missing (apt-get install -y strace)")
        return 77
    os.makedirs(opts.work, exist_ok=True)
    root = os.geteuid() == 0
    rows, failed = [], False

    def run(peer, cases, kind):
        for case in cases:
            if case.get("root") and not root:
                print(f"  {peer.name} {case['name']}: skipped, needs root")
                continue
            env = {}
            if case.get("fault"):
                if not opts.fault_library:
                    print(f"  {peer.name} {case['name']}: skipped, no fault library")
                    continue
                log = os.path.join(opts.work, "faults")
                if os.path.exists(log):
                    os.remove(log)
                env = {"LD_PRELOAD": opts.fault_library, "NCMFAULT": case["fault"], "NCMFAULT_LOG": log}
            result = explore(peer, case, env, opts.work, opts.weak_cap, print)
            if case.get("fault") and not os.path.exists(env["NCMFAULT_LOG"]):
                raise Explorer(f"{case['name']}: the fault {case['fault']} never fired")
            for model, figures in result.items():
                rows.append((kind, peer.name, model) + figures)

    try:
        if subprocess.run(["strace", "-o", os.devnull, "true"]).returncode != 0:
            print("explore: strace cannot trace here (ptrace not allowed?)")
            return 77
        print("our store:")
        run(ours(opts.tool, "ncmtool"), OURS, "ours")
        for given in opts.mutant:
            name, tool = given.split("=", 1)
            print(f"mutant {name}:")
            run(ours(tool, name), [c for c in OURS if c["succeeds"]], "mutant")
        if shutil.which("git"):
            print("peer git config:")
            run(Peer("git config", ["git", "config", "-f", "@/config", "user.name"],
                     ["git", "config", "-f", "@/config", "user.name", "B"], "config",
                     lambda n: n == "config.lock", {"HOME": opts.work, "GIT_CONFIG_NOSYSTEM": "1"}),
                GIT, "peer")
    except Explorer as e:
        print(f"explore: {e}")
        return 1

    print("\n| Build | Model | Cases | Crash points | Combinations | States | Failed | What failed |\n"
          "|---|---|---|---|---|---|---|---|")
    groups = {}
    for kind, name, model, points, tried, states, failures, kinds in rows:
        g = groups.setdefault((kind, name, model), [0, 0, 0, 0, 0, {}])
        for i, figure in enumerate((1, points, tried, states, failures)):
            g[i] += figure
        for what, count in kinds.items():
            g[5][what] = g[5].get(what, 0) + count
    for (kind, name, model), (cases, points, tried, states, failures, kinds) in groups.items():
        what = "; ".join(f"{what} ({count})" for what, count in kinds.items())
        print(f"| {name} | {model} | {cases} | {points} | {tried:,} | {states:,} | {failures:,} | {what} |")
        if kind == "ours" and failures:
            failed = True
    print(f"\ncrash points over the weak model's cap of {opts.weak_cap} subsets: {CAPPED[0]}")
    for given in opts.mutant:
        name = given.split("=", 1)[0]
        if not any(g[4] for (kind, n, _), g in groups.items() if n == name):
            print(f"explore: mutant {name} was not caught")
            failed = True
    if not any(kind == "ours" for kind, *_ in rows):
        print("explore: no case of our store ran")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
