"""Drives one native callable with the hostile values; run as a separate process.

    python -m tests.hostile.worker <module> <qualname>

Prints one line per faulty call ("FAULT <case>: <error>") and exits 0; a crash
of the interpreter shows as the process's own exit status, with the last case
started on stderr.
"""
import inspect
import itertools
import os
import sys
import warnings

import numpy as np
import pandas as pd

from .values import BENIGN, HOSTILE, is_host_fault


def callables_of(module, qualname):
    import importlib

    mod = importlib.import_module(module)
    obj = mod
    parts = qualname.split(".")
    for part in parts[:-1]:
        obj = getattr(obj, part)
    cls = obj if obj is not mod else None
    raw = inspect.getattr_static(obj, parts[-1]) if cls else getattr(mod, parts[-1])
    if isinstance(raw, property):
        return [(f"{qualname}.fget", raw.fget, cls)] + ([(f"{qualname}.fset", raw.fset, cls)] if raw.fset else [])
    if isinstance(raw, (staticmethod, classmethod)):
        return [(qualname, getattr(obj, parts[-1]), None)]
    return [(qualname, raw, cls)]


def instances(cls):
    """Objects to call a method on: a used instance when the conformance cases have one, and a bare one."""
    from tests.conformance import cases_all  # noqa: F401
    from tests.conformance.cases import CASES

    out = []
    case = CASES.get(f"{cls.__module__}.{cls.__qualname__}")
    if case is not None:
        try:
            out.append(case.make())
        except Exception:
            pass
    try:
        out.append(cls.__new__(cls))
    except Exception:
        pass
    return out


def arg_lists(fn, selves):
    params = [p for p in inspect.signature(fn).parameters.values()
              if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    if selves is not None:
        params = params[1:]
    required = [p for p in params if p.default is p.empty]
    n_all = len(params)
    for self_obj in (selves if selves is not None else [None]):
        lead = [] if selves is None else [self_obj]
        # the hostile value in every position, the others benign or hostile too
        for label, make in HOSTILE.items():
            yield f"all:{label}", lambda make=make, lead=lead: lead + [make() for _ in required]
            for pos in range(n_all):
                for b, benign in enumerate(BENIGN):
                    def build(make=make, pos=pos, benign=benign, lead=lead):
                        args = [benign() for _ in range(max(len(required), pos + 1))]
                        args[pos] = make()
                        return lead + args
                    yield f"arg{pos}:{label}:benign{b}", build


def main(module, qualname):
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    warnings.simplefilter("ignore")
    import logging

    logging.disable(logging.CRITICAL)
    faults = 0
    for name, fn, cls in callables_of(module, qualname):
        selves = None if cls is None else instances(cls)
        if selves == []:
            continue
        for case, build in arg_lists(fn, selves):
            try:
                args = build()
            except Exception:
                continue
            print(f"{name} {case}", file=sys.stderr, flush=True)
            try:
                fn(*args)
            except BaseException as e:  # noqa: B036 -- a hostile __hash__ may raise anything
                if is_host_fault(e):
                    faults += 1
                    print(f"FAULT {name} {case}: {type(e).__name__}: {e}", flush=True)
                if isinstance(e, KeyboardInterrupt):
                    raise
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
