# Type stubs of the native module. Its names are declared once, in the stubs of the package `quorvalent`, which
# re-exports exactly these names at run time; here they are re-exported the other way round.
from quorvalent import *
from quorvalent import __all__ as __all__, __version__ as __version__
