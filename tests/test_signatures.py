"""Every native callable of every extension module has a signature that
``inspect.signature`` reads, and its parameter names are exactly the keywords
that the callable binds: each name it gives is accepted as a keyword, and a
name it does not give is refused (unless it takes ``**kwargs``).

The callables are found as the callable sweep finds them; the calls run in a
child process, since a wrong-valued keyword may change module state.
"""
import json
import os
import subprocess
import sys

import pytest

from test_callable_sweep import tasks
from zyvdriver.korwave.kernel import Kernel, ScopeKernel

# What both child scripts start with: the callable's owner from its module and
# attribute path, and a member of a class with a bare instance (or None).
PRELUDE = r'''
import importlib, inspect, json, re, sys
W = object()

def resolve(modname, path):
    obj = importlib.import_module(modname)
    for p in path:
        obj = getattr(obj, p)
    return obj

def member_of(owner, name):
    try:
        inst = owner.__new__(owner)
    except BaseException:
        inst = None
    return vars(owner)[name], inst
'''

CHILD = PRELUDE + r'''
PROBE = "zyv_no_such_parameter"

def keyword_refused(exc, name):
    return isinstance(exc, TypeError) and ("unexpected keyword argument '%s'" % name in str(exc)
                                           or "takes no keyword arguments" in str(exc))

def call(fn, lead, **kw):
    try:
        fn(*lead, **kw)
    except BaseException as e:
        return e
    return None

problems = []
for modname, path, name, kind in json.loads(sys.argv[1]):
    where = modname + ":" + ".".join(path + ([name] if name else []))
    owner = resolve(modname, path)
    if kind == "function":
        targets = [(where, owner, ())]
    elif kind == "class":
        # A class whose construction is all the interpreter's own (an exception
        # class, say) has no signature in plain Python either.
        own = [k for k in owner.__mro__ if k.__module__ != "builtins"
               and any(n in vars(k) for n in ("__init__", "__new__"))]
        targets = [(where, owner, None)] if own else []
    else:
        member, inst = member_of(owner, name)
        if isinstance(member, property):
            targets = [(where + "." + f, getattr(member, f), None) for f in ("fget", "fset", "fdel")
                       if getattr(member, f) is not None]
        elif isinstance(member, classmethod):
            targets = [(where, getattr(owner, name), ())]
        elif isinstance(member, staticmethod):
            targets = [(where, member.__func__, ())]
        else:
            targets = [(where, member, None if inst is None else (inst,))]
    for label, fn, lead in targets:
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError) as e:
            problems.append("%s: no signature (%s)" % (label, e))
            continue
        if lead is None:
            continue
        params = list(sig.parameters.values())
        if lead and params and params[0].kind == params[0].POSITIONAL_ONLY:
            params = params[1:]
        var_kw = any(p.kind == p.VAR_KEYWORD for p in params)
        for p in params:
            if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
                e = call(fn, lead, **{p.name: W})
                if keyword_refused(e, p.name):
                    problems.append("%s: signature names '%s', the call refuses it" % (label, p.name))
        e = call(fn, lead, **{PROBE: W})
        if not var_kw and not keyword_refused(e, PROBE):
            problems.append("%s: an unknown keyword is not refused (%r)" % (label, e))
        if var_kw and keyword_refused(e, PROBE):
            problems.append("%s: signature takes **kwargs, the call refuses them" % label)
print(json.dumps(problems))
'''


def run_child(script):
    """The last line of `script`'s output, run over every native callable in a child."""
    proc = subprocess.run([sys.executable, "-c", script, json.dumps(tasks())], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=os.environ.copy(), timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


def test_every_native_callable_has_the_signature_it_binds():
    problems = run_child(CHILD)
    assert problems == []


NAMES_CHILD = PRELUDE + r'''
BINDING = re.compile(r"([\w.<>]+)\(\) (got an unexpected keyword|got multiple values|missing \d+ required|takes )")

problems, checked = [], 0
for modname, path, name, kind in json.loads(sys.argv[1]):
    if kind == "class":
        continue
    where = modname + ":" + ".".join(path + ([name] if name else []))
    owner = resolve(modname, path)
    if kind == "function":
        targets = [(owner, ())]
    else:
        member, inst = member_of(owner, name)
        if isinstance(member, property):
            targets = [(f, lead) for f, lead in ((member.fget, (inst,)), (member.fset, (inst, W))) if f is not None]
        elif isinstance(member, (classmethod, staticmethod)):
            targets = [(getattr(owner, name), ()), (member.__func__, ())]
        else:
            targets = [(member, ())] + ([(getattr(inst, name), ())] if inst is not None else [])
    for fn, lead in targets:
        for args, kwargs in ((lead, {"zyv_no_such_parameter": W}), ((), {})):
            try:
                fn(*args, **kwargs)
            except TypeError as e:
                found = BINDING.match(str(e))
                if found is None:
                    continue
                checked += 1
                if found.group(1) != fn.__qualname__:
                    problems.append("%s: %r names %s" % (where, fn.__qualname__, str(e)))
            except BaseException:
                pass
print(json.dumps([checked, problems]))
'''


def test_binding_errors_name_the_member_called():
    checked, problems = run_child(NAMES_CHILD)
    assert problems == [] and checked > 500


@pytest.mark.parametrize("call, message", [
    (lambda k: k._handle_lt(), "Kernel._handle_lt() missing 3 required positional arguments: "
                               "'left_node', 'right_node', and 'node'"),
    (lambda k: k._handle_noteq(1, 2, 3, 4), "Kernel._handle_noteq() takes 4 positional arguments but 5 were given"),
    (lambda k: k.visit_Return(), "Kernel.visit_Return() missing 1 required positional argument: 'node'"),
    (lambda k: Kernel.visit_arg(k, node=1, x=2), "Kernel.visit_arg() got an unexpected keyword argument 'x'"),
    (lambda k: ScopeKernel.from_kernel(), "ScopeKernel.from_kernel() missing 1 required positional argument: "
                                          "'_kernel'"),
])
def test_shared_bodies_name_their_member(call, message):
    with pytest.raises(TypeError) as info:
        call(Kernel())
    assert str(info.value) == message
