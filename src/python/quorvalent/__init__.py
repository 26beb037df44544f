"""The native module `_quorvalent` under the package name that its exception classes carry.

The exception classes are named `quorvalent.ContractError` and so on, so pickle (and with it multiprocessing and
process pools) looks them up here. The names exported are exactly the native module's.
"""

from _quorvalent import *  # noqa: F401,F403
from _quorvalent import __all__, __version__  # noqa: F401
from _quorvalent import QuorValentError as QuorValentException  # noqa: F401  (the base class's own name, for pickle)
