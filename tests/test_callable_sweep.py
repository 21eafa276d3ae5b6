"""Every callable that the package's extension modules define, called with no
argument, with one argument of a wrong type, and on an instance made by
``cls.__new__(cls)`` without ``__init__``: each call must return or raise a
Python exception, never end its process by a signal (under the sanitizers,
never with a memory error).

The callables are found at run time (every extension module under
``zyvdriver``, every class it defines, every native member of those classes),
so a new module or class is swept without any edit here.  The calls run in
child processes, in a few batches side by side; a batch that dies is resumed
after the call that killed it, so one run names every such call.
"""
import importlib
import importlib.machinery
import json
import os
import pkgutil
import subprocess
import sys
import tempfile
import types

import pytest

import zyvdriver

BATCHES = 4
TIMEOUT = 600

NATIVE_TYPES = (types.BuiltinFunctionType, types.MethodDescriptorType, types.WrapperDescriptorType,
                types.ClassMethodDescriptorType)


def extension_modules():
    mods = []
    for info in pkgutil.walk_packages(zyvdriver.__path__, "zyvdriver."):
        mod = importlib.import_module(info.name)
        if isinstance(getattr(mod, "__loader__", None), importlib.machinery.ExtensionFileLoader):
            mods.append(mod)
    return mods


def is_native(obj):
    """A callable made in C: a builtin, a method descriptor, or a wrapper of one."""
    if isinstance(obj, (classmethod, staticmethod)):
        return is_native(obj.__func__)
    if isinstance(obj, property):
        return any(is_native(f) for f in (obj.fget, obj.fset, obj.fdel) if f is not None)
    if isinstance(obj, NATIVE_TYPES):
        return True
    if isinstance(obj, type):
        return False
    func = type_member(obj, "__func__") and getattr(obj, "__func__", None)
    if func is not None and isinstance(func, NATIVE_TYPES):
        return True
    call = type_member(obj, "__call__")
    return call is not None and is_native(call)


def type_member(obj, name):
    """What type(obj) itself defines under `name` (not its metaclass)."""
    return next((vars(k)[name] for k in type(obj).__mro__ if name in vars(k)), None)


def classes_of(mod):
    """The classes a module defines, nested ones included, each once."""
    seen, out = set(), []

    def visit(ns):
        for value in list(ns.values()):
            if isinstance(value, type) and value.__module__ == mod.__name__ and value not in seen:
                seen.add(value)
                out.append(value)
                visit(vars(value))

    visit(vars(mod))
    return out


def path_to(mod, cls):
    """Attribute names leading from the module to the class."""
    parts = cls.__qualname__.split(".")
    obj = mod
    for p in parts:
        obj = getattr(obj, p, None)
    return parts if obj is cls else None


def tasks():
    out = []
    for mod in extension_modules():
        for name, value in sorted(vars(mod).items()):
            if isinstance(value, types.BuiltinFunctionType) and getattr(value, "__self__", None) in (mod, None):
                out.append([mod.__name__, [name], None, "function"])
        for cls in classes_of(mod):
            path = path_to(mod, cls)
            if path is None:
                continue
            out.append([mod.__name__, path, None, "class"])
            for name, value in vars(cls).items():
                if is_native(value):
                    out.append([mod.__name__, path, name, "member"])
    return out


CHILD = r'''
import gc, json, os, sys, importlib
tasks = json.loads(sys.argv[1])
start = int(sys.argv[2])
progress = os.open(sys.argv[3], os.O_WRONLY | os.O_APPEND)

class Wrong:
    """An argument of no type that any callable expects."""

W = Wrong()

def attempt(label, fn, *args):
    os.write(progress, (label + "\n").encode())
    try:
        fn(*args)
    except BaseException:
        pass

def resolve(modname, path):
    obj = importlib.import_module(modname)
    for p in path:
        obj = getattr(obj, p)
    return obj

for i in range(start, len(tasks)):
    modname, path, name, kind = tasks[i]
    os.write(progress, ("task %d\n" % i).encode())
    where = modname + ":" + ".".join(path + ([name] if name else []))
    try:
        owner = resolve(modname, path)
    except BaseException:
        continue
    if kind in ("function", "class"):
        attempt(where + "()", owner)
        attempt(where + "(W)", owner, W)
        continue
    member = vars(owner).get(name)
    if member is None:
        continue
    try:
        inst = owner.__new__(owner)
    except BaseException:
        inst = None
    if isinstance(member, property):
        for fname, nargs in (("fget", 1), ("fset", 2), ("fdel", 1)):
            f = getattr(member, fname)
            if f is None:
                continue
            attempt(where + "." + fname + "()", f)
            attempt(where + "." + fname + "(W)", f, W)
            if nargs == 2:
                attempt(where + "." + fname + "(W, W)", f, W, W)
            if inst is not None:
                attempt(where + "." + fname + "(new)", f, inst, *([W] * (nargs - 1)))
        if inst is not None:
            attempt(where + " read on new", getattr, inst, name)
            attempt(where + " set on new", setattr, inst, name, W)
    else:
        raw = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
        attempt(where + "()", raw)
        attempt(where + "(W)", raw, W)
        try:
            through_class = getattr(owner, name)
        except BaseException:
            through_class = None
        if through_class is not None and through_class is not raw:
            attempt(where + " via class ()", through_class)
            attempt(where + " via class (W)", through_class, W)
        if inst is not None:
            try:
                bound = getattr(inst, name)
            except BaseException:
                bound = None
            if bound is not None:
                attempt(where + " on new ()", bound)
                attempt(where + " on new (W)", bound, W)
    if i % 16 == 0:
        gc.collect()
gc.collect()
os.write(progress, b"done\n")
'''


def run_batch(batch):
    """Runs the batch, resuming after any call that ends its process; returns
    (call, how it ended) for each such call."""
    failures = []
    start = 0
    arg = json.dumps(batch)
    while start < len(batch):
        with tempfile.NamedTemporaryFile("r", suffix=".progress") as prog:
            proc = subprocess.Popen([sys.executable, "-c", CHILD, arg, str(start), prog.name],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    env=os.environ.copy())
            try:
                _, err = proc.communicate(timeout=TIMEOUT)
                how = "exit status %d" % proc.returncode
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
                how = "timeout"
            lines = prog.read().splitlines()
        if lines and lines[-1] == "done" and proc.returncode == 0:
            break
        task = max([int(l.split()[1]) for l in lines if l.startswith("task ")], default=start)
        call = next((l for l in reversed(lines) if not l.startswith("task ")), "task %d" % task)
        if lines and lines[-1] == "done":
            failures.append(("interpreter exit", how, err.decode(errors="replace")[-2000:]))
            break
        failures.append((call, how, err.decode(errors="replace")[-2000:]))
        start = task + 1
    return failures


@pytest.fixture(scope="module")
def all_tasks():
    return tasks()


def test_sweep_finds_every_extension_module(all_tasks):
    swept = {t[0] for t in all_tasks}
    assert {"zyvdriver.compiler.assembler", "zyvdriver.compiler.qcmd_asm", "zyvdriver.compiler.kor_wave",
            "zyvdriver.korwave._ir"} <= swept
    assert ["zyvdriver.compiler.qcmd_asm", ["QInsPlayZero"], "overhead", "member"] in all_tasks
    assert ["zyvdriver.compiler.qcmd_asm", ["korw_config"], None, "function"] in all_tasks
    assert ["zyvdriver.korwave._ir", ["SimulationIR"], None, "class"] in all_tasks


def test_no_call_ends_its_process(all_tasks):
    batches = [all_tasks[i::BATCHES] for i in range(BATCHES)]
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(BATCHES) as pool:
        failures = [f for fs in pool.map(run_batch, batches) for f in fs]
    assert failures == []
