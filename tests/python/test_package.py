"""The pure-Python package `quorvalent`: the native module's names, and errors that survive pickling."""
import concurrent.futures
import os
import multiprocessing
import pickle

import pyarrow as pa
import pytest

import quorvalent

EXPORTED_CLASSES = ["QuorValentError", "ContractError", "SchemaError", "ResourceLimitError",
                    "QuorValentCorruptDataError", "CorruptDataError", "QuorValentIoError", "QuorValentArrowError",
                    "ReceiptError"]


def test_package_exports_exactly_the_native_names(qv):
    assert quorvalent.__all__ == qv.__all__
    assert quorvalent.__version__ == qv.__version__
    namespace = {}
    exec("from quorvalent import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(qv.__all__)
    for name in qv.__all__:
        assert getattr(quorvalent, name) is getattr(qv, name)


def _with_attributes(cls, **attributes):
    error = cls("Column `a`: something went wrong")
    for name, value in attributes.items():
        setattr(error, name, value)
    return error


@pytest.mark.parametrize("name", EXPORTED_CLASSES)
def test_every_exception_class_round_trips_through_pickle(qv, name):
    cls = getattr(qv, name)
    attributes = {"code": "QV_CONTRACT_INVALID_JSON", "path": "$.columns.a"}
    if cls is qv.ResourceLimitError:
        attributes = {"code": "QV_RESOURCE_LIMIT", "resource": "memory", "requested_bytes": 2**64 - 1,
                      "used_bytes": 7, "limit_bytes": 100, "remaining_bytes": 93}
    error = _with_attributes(cls, **attributes)
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls
    assert str(copy) == str(error)
    for attribute, value in attributes.items():
        assert getattr(copy, attribute) == value


def _fingerprint_with_version(version):
    import quorvalent as package
    return package.fingerprint_arrow(pa.table({"a": [1, 2]}), version)


def test_an_error_raised_in_a_worker_process_reaches_the_caller(qv):
    with pytest.raises(qv.ContractError) as direct:
        _fingerprint_with_version("v9")
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        assert pool.submit(_fingerprint_with_version, "v2").result().startswith("qv-fp-v2:")
        with pytest.raises(qv.ContractError) as remote:
            pool.submit(_fingerprint_with_version, "v9").result()
    assert str(remote.value) == str(direct.value)
    assert remote.value.code == direct.value.code


def test_the_sanitized_run_loads_the_sanitized_module(qv):
    from conftest import SANITIZED
    if not SANITIZED:
        pytest.skip("only in the run against the sanitized build")
    assert qv.__file__.startswith(os.environ["QV_TEST_MODULE_DIR"])
    assert quorvalent.fingerprint_arrow is qv.fingerprint_arrow
