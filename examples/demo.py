"""Demo: what the module offers so far."""
import _quorvalent as qv

print("quorvalent", qv.__version__)
for name in qv.__all__:
    if name != "__version__":
        obj = getattr(qv, name)
        kind = "exception" if isinstance(obj, type) else "function"
        print(f"  {name:32} {kind}")
