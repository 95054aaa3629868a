"""Loads taverin's native part, which is the module itself.

The extension module ships as the private file _taverin (beside this package once installed, or
anywhere on sys.path in a build tree) and is loaded here under the name taverin, so every class
keeps the module name it always had (pickles, reprs and stubs name taverin.TemporalEvent) and
`import taverin` gives the native module. Its __path__ is this folder, so the pure-Python layers
beside this file (taverin.langgraph, taverin.agents, ...) import as its submodules.
"""

import importlib.machinery
import importlib.util
import sys


def _load_native() -> None:
    found = importlib.machinery.PathFinder.find_spec("_taverin")
    if found is None or found.origin is None:
        raise ImportError("taverin: its native part _taverin is missing; reinstall taverin",
                          name="taverin")
    loader = importlib.machinery.ExtensionFileLoader(__name__, found.origin)
    spec = importlib.util.spec_from_file_location(
        __name__, found.origin, loader=loader, submodule_search_locations=list(__path__))
    assert spec is not None
    native = importlib.util.module_from_spec(spec)
    sys.modules[__name__] = native
    try:
        loader.exec_module(native)
    except BaseException:
        sys.modules.pop(__name__, None)
        raise


_load_native()
