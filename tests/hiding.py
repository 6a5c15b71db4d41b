"""The code a child interpreter runs first to lose some outside modules: each named
module and its submodules fail to import with the ModuleNotFoundError of a missing
module. The interpreter may have loaded them already (python_run forks a warm one):
they are dropped first, so that an import asks the finders again."""


def hiding(*names):
    return f'''
import importlib.abc, sys

HIDDEN = {names!r}

def hidden(name):
    return any(name == h or name.startswith(h + ".") for h in HIDDEN)

class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if hidden(name):
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

for name in [n for n in sys.modules if hidden(n)]:
    del sys.modules[name]
sys.meta_path.insert(0, Hide())
'''
