"""Calls the stubs must refuse: the type checker reports an error on every line so marked, and on no other."""
import json

import pyarrow as pa

import _quorvalent as qv
import quorvalent

table = pa.table({"id": [1]})


class Stream:
    def __arrow_c_stream__(self) -> object:
        return table.__arrow_c_stream__()


stream = Stream()
contract = json.dumps({"version": "quorvalent.contract.v2", "columns": {}})

qv.fingerprint_arrow([1, 2])  # error: a list is no Arrow stream
qv.fingerprint_arrow(table, "v3")  # error: no such version
qv.check_arrow(table)  # error: contract_json is required
qv.check_arrow(table, contract, threads="2")  # error
qv.check_arrow(stream, contract, references=[stream])  # error: references are (name, stream) pairs
qv.check_arrow(table, contract)["no_such_member"]  # error
qv.check_partitions_arrow(stream, contract)  # error: sources is a sequence of streams
qv.diff_arrow(table, table, ["id"], output_path=b"out.jsonl")  # error: a text path only
qv.diff_arrow(table, table, "id")  # error: keys are a list or tuple of names, not one str
qv.detect_leakage_arrow(table, table, "id")  # error
qv.review_markdown_json("{}", "{}", "orders", "id")  # error
qv.diff_arrow(table, table, ["id"], spill="always")  # error
qv.profile_arrow(table, distinct="approx")  # error
qv.suggest_arrow(table, infer_ranges=1.5)  # error
qv.review_html_json("{}", "{}", "orders", [])  # error: contract_json is required here
qv.generate_signing_keypair("seed")  # error
quorvalent.check_arrow(table, contract)["valid"] + ""  # error
quorvalent.QuorValentError("x").no_such_attribute  # error
