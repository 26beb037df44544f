"""The review renderers: golden pages and summaries, the error order, escaping of crafted reports, arguments."""
import inspect
import json
import pathlib

import pytest

GOLDEN = pathlib.Path(__file__).parent / "review_golden"
LABEL = "orders <Q4> & returns"
COLUMNS = ["order_id", "amount", "country", "note"]
CASES = ["pass", "fail", "unsampled"]


def golden(name):
    return (GOLDEN / name).read_bytes().decode("utf-8")


def report_text(case):
    return golden(f"{case}.report.json")


def evidence():
    return json.loads(golden("evidence.json"))


def failing_report(**members):
    report = json.loads(report_text("fail"))
    report.update(members)
    return report


def markdown(qv, report, evidence_doc=None, label=LABEL, columns=COLUMNS):
    return qv.review_markdown_json(json.dumps(report), json.dumps(evidence_doc or evidence()), label, columns)


def html(qv, report, evidence_doc=None, contract=None, label=LABEL, columns=COLUMNS):
    contract_text = golden("contract.json") if contract is None else json.dumps(contract)
    return qv.review_html_json(json.dumps(report), json.dumps(evidence_doc or evidence()), contract_text, label, columns)


@pytest.mark.parametrize("case", CASES)
def test_golden_markdown(qv, case):
    out = qv.review_markdown_json(report_text(case), golden("evidence.json"), LABEL, COLUMNS)
    assert out == golden(f"{case}.md")


@pytest.mark.parametrize("case", CASES)
def test_golden_html(qv, case):
    out = qv.review_html_json(report_text(case), golden("evidence.json"), golden("contract.json"), LABEL, COLUMNS)
    assert out == golden(f"{case}.html")


def test_passing_summary_has_sixteen_lines(qv):
    lines = qv.review_markdown_json(report_text("pass"), golden("evidence.json"), LABEL, COLUMNS).split("\n")
    assert lines[-1] == "" and len(lines) - 1 == 16
    assert lines[8] == "**Passed** \u00b7 0 violations \u00b7 1000 rows"


def test_stylesheet_badge_and_policy(qv):
    page = golden("pass.html")
    style = page[page.index("<style>") + len("<style>"):page.index("</style>")]
    assert len(style.encode("utf-8")) == 2757
    assert style == golden("stylesheet.css")
    assert '<span class="badge pass">Contract passed</span>' in page
    assert '<span class="badge ">Contract violations</span>' in golden("fail.html")
    assert ('<meta http-equiv="Content-Security-Policy" content="default-src &#39;none&#39;; style-src '
            '&#39;unsafe-inline&#39;; base-uri &#39;none&#39;; form-action &#39;none&#39;">') in page
    # What the goldens show of the renderer, checked here against the module too.
    out = qv.review_html_json(report_text("pass"), golden("evidence.json"), golden("contract.json"), LABEL, COLUMNS)
    assert out.count("<dt>") == 14
    out = qv.review_html_json(report_text("unsampled"), golden("evidence.json"), "{}", LABEL, COLUMNS)
    assert out.count("<dt>") == 5
    assert "<details>" not in out and "<h2>What was checked</h2><p>These are" in out


def test_html_members_and_texts(qv):
    long_rule = "r" * 1001
    cut = "r" * 1000 + "\u2026 (see JSON)"
    report = failing_report(
        truncated="yes",
        findings=[{"rule": long_rule, "message": "<b>"}, {"rule": "min", "row": None, "column": "a'b"}],
        resources={}, metrics=[1])
    del report["contract_source_digest"]
    page = html(qv, report, label="<" * 1001)
    assert "This is not a complete list." not in page
    assert f"<h1>Dataset \u00b7 row \u2014</h1><p>Inspect the {cut} rule in your contract." in page
    assert f"<code>Dataset</code><span>row \u2014</span><span>{cut}</span></div><p>&lt;b&gt;</p>" in page
    assert "<code>a&#x27;b</code><span>row None</span><span>min</span></div><p></p>" in page
    label = "&lt;" * 1000 + "\u2026 (see JSON)"
    assert f"<title>QuorValent review \u00b7 {label}</title>" in page and f'<p class="muted">{label}</p>' in page
    assert "<dt>Contract digest</dt><dd><code></code></dd>" in page
    assert page.count("<dt>") == 5


def test_html_contract_parts(qv):
    contract = {"columns": {"s": {"allowed": ["\u00e9\"\U0001f600"]}}, "row_rules": [], "dataset_rules": None}
    page = html(qv, json.loads(report_text("pass")), contract=contract)
    assert page.count("<details>") == 1
    assert ("<details><summary>Columns</summary><pre>{\n  &quot;s&quot;: {\n    &quot;allowed&quot;: [\n"
            "      &quot;\\u00e9\\&quot;\\ud83d\\ude00&quot;\n    ]\n  }\n}</pre></details>") in page
    scalars = html(qv, json.loads(report_text("pass")), contract={"columns": 0, "row_rules": "x", "dataset_rules": {}})
    assert "<summary>Columns</summary><pre>0</pre>" in scalars
    assert "<summary>Row rules</summary><pre>&quot;x&quot;</pre>" in scalars
    assert "Dataset rules" not in scalars
    assert "<details>" not in html(qv, json.loads(report_text("pass")), contract=[{"columns": {"a": 1}}])


def test_markdown_findings_and_escaping(qv):
    report = failing_report(findings=[
        {"column": "my_col (x)", "row": None, "rule": "r" * 1001, "message": "a\nb\t\tc  <d>"},
        {"rule": "min"},
    ])
    out = markdown(qv, report)
    cut = "r" * 1000 + "\u2026 \\(see JSON\\)"
    assert f"- my\\_col \\(x\\), row None: {cut} \u2014 a b c &lt;d&gt;\n" in out
    assert "- Dataset, row None: min \u2014 \n" in out
    assert "**Start here:** my\\_col \\(x\\) \u00b7 row None\n" in out
    raw = report_text("fail").replace('"violation_count": 3', '"violation_count": 1e2')
    assert "\u00b7 1e2 violations \u00b7" in qv.review_markdown_json(raw, golden("evidence.json"), LABEL, COLUMNS)
    assert "\u00b7 1e3 rows" in markdown(qv, failing_report(rows="1e3"))
    apostrophe = markdown(qv, failing_report(), label="it's")
    assert "Dataset: it&\\#x27;s\n" in apostrophe


def test_crafted_counts_are_escaped(qv):
    crafted = "<img src=x onerror=alert(1)> [link](http://x)"
    report = failing_report(rows=crafted, violation_count="**9** _x_")
    evidence_doc = evidence()
    evidence_doc["dataset"]["fingerprint_version"] = "v2](javascript:x)<b>"
    out = markdown(qv, report, evidence_doc)
    assert "<img" not in out and "[link]" not in out and "<b>" not in out
    assert ("\u00b7 \\*\\*9\\*\\* \\_x\\_ violations \u00b7 &lt;img src=x onerror=alert\\(1\\)&gt; \\[link\\]"
            "\\(http://x\\) rows") in out
    assert "Dataset fingerprint: qv-fp-v2\\]\\(javascript:x\\)&lt;b&gt;:" in out
    page = html(qv, report, evidence_doc)
    assert "<img" not in page and "<b>" not in page
    assert '<span class="value">&lt;img src=x onerror=alert(1)&gt; [link](http://x)</span>' in page
    # Well-formed values are unchanged by the escaping.
    assert "\u00b7 3 violations \u00b7 1000 rows" in markdown(qv, failing_report())


SHOWN_CONTROLS = ["\x00", "\x07", "\x1b", "\x1f", "\x7f", "\x80", "\x9b", "\x9f", "\u202a", "\u202e", "\u2066",
                  "\u2069"]


def with_text(text):
    """A failing report, its evidence and a label that carry `text` in every place a review shows text from."""
    report = failing_report(
        findings=[{"column": f"c{text}", "row": f"r{text}", "rule": f"u{text}", "message": f"m{text}"}],
        metrics={f"k{text}": f"v{text}"}, rows=f"n{text}")
    evidence_doc = evidence()
    evidence_doc["dataset"]["fingerprint_version"] = f"v{text}"
    evidence_doc["engine"]["version"] = f"e{text}"
    return report, evidence_doc, f"L{text}"


@pytest.mark.parametrize("control", SHOWN_CONTROLS, ids=[f"U+{ord(c):04X}" for c in SHOWN_CONTROLS])
def test_controls_are_shown_as_escapes(qv, control):
    escape = f"\\u{{{ord(control):x}}}"
    report, evidence_doc, label = with_text(f"a{control}b")
    plain_report, plain_evidence, plain_label = with_text("aZb")
    for render, extra in ((markdown, {}), (html, {"contract": {"columns": {f"x{control}": {}}}})):
        out = render(qv, report, evidence_doc, label=label, columns=COLUMNS, **extra)
        assert control not in out
        # Everything but the escape is what the same documents give with a plain letter in its place.
        plain_extra = {"contract": {"columns": {"xZ": {}}}} if extra else {}
        plain = render(qv, plain_report, plain_evidence, label=plain_label, columns=COLUMNS, **plain_extra)
        contract_escape = f"\\u{ord(control):04x}"  # the contract's JSON keeps its own escapes
        assert out.replace(escape, "Z").replace(contract_escape, "Z") == plain
        assert out.count(escape) >= 5


def test_other_characters_pass_unchanged(qv):
    # Line breaks and tabs are white space (the summary collapses them); marks, separators and letters stay.
    kept = "\u200e\u2028\u00e9\u061c\t"
    report, evidence_doc, label = with_text(f"a{kept}b")
    page = html(qv, report, evidence_doc, label=label)
    assert f"La{kept}b" in page and "\\u{" not in page
    summary = markdown(qv, report, evidence_doc, label=label)
    assert "Dataset: La\u200e \u00e9\u061c b\n" in summary and "\\u{" not in summary


def _missing(name):
    return f"Review input is missing `{name}`"


# (report changes, evidence changes, Markdown error, HTML error); None means the member is removed.
ERROR_CASES = [
    ({"valid": "false"}, {}, "valid", "valid"),
    ({"findings": {}}, {}, "findings", "findings"),
    ({"findings": {}, "valid": "x"}, {}, "findings", "findings"),
    ({"findings": [{"rule": "a"}, {"column": "b"}]}, {}, "findings[].rule", "findings[].rule"),
    ({"findings": [{"rule": "a"}, "b"]}, {}, "findings[].rule", "findings[].rule"),
    ({"rows": None, "violation_count": None}, {}, "violation_count", "rows"),
    ({"violation_count": None}, {}, "violation_count", "violation_count"),
    ({"rows": None, "findings": [{"rule": "a"}, {}]}, {}, "rows", "rows"),
    ({"findings": [{"rule": "a"}, {}]}, {"dataset": None}, "findings[].rule", "findings[].rule"),
    ({}, {"dataset": None}, "dataset", "dataset"),
    ({}, {"dataset": []}, "dataset.fingerprint_version", "dataset.fingerprint_version"),
    ({}, {"dataset": {"fingerprint_version": "v2", "fingerprint_digest": [1, 256]}}, "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ({}, {"engine": None}, None, "engine.version"),
    ({}, {"engine": {"name": "quorvalent"}}, None, "engine.version"),
    ({}, {"engine": "0.7.2", "dataset": None}, "dataset", "dataset"),
]


@pytest.mark.parametrize("report_changes,evidence_changes,markdown_error,html_error", ERROR_CASES)
def test_error_order(qv, report_changes, evidence_changes, markdown_error, html_error):
    report = failing_report()
    evidence_doc = evidence()
    for document, changes in ((report, report_changes), (evidence_doc, evidence_changes)):
        for name, value in changes.items():
            if value is None:
                document.pop(name)
            else:
                document[name] = value
    for render, expected in ((markdown, markdown_error), (html, html_error)):
        if expected is None:
            assert isinstance(render(qv, report, evidence_doc), str)
            continue
        with pytest.raises(qv.ContractError) as info:
            render(qv, report, evidence_doc)
        assert str(info.value) == _missing(expected)
        assert info.value.code == "QV_CONTRACT_INVALID_JSON"
        assert not hasattr(info.value, "path")


def test_json_reading(qv):
    ev = golden("evidence.json")
    good = report_text("pass")
    assert qv.review_markdown_json(good + " \n\t\r ", ev + "\n", LABEL, COLUMNS) == golden("pass.md")
    with pytest.raises(qv.ContractError) as info:
        qv.review_markdown_json(good + " x", ev, LABEL, COLUMNS)
    assert info.value.code == "QV_CONTRACT_INVALID_JSON" and " at line " in str(info.value)
    # The report is read before the evidence, and both before the contract.
    with pytest.raises(qv.ContractError) as report_error:
        qv.review_html_json("{", "[", "]", LABEL, COLUMNS)
    with pytest.raises(qv.ContractError) as evidence_error:
        qv.review_html_json(good, "[", "]", LABEL, COLUMNS)
    with pytest.raises(qv.ContractError) as contract_error:
        qv.review_html_json(good, ev, "]", LABEL, COLUMNS)
    assert str(report_error.value) == "EOF while parsing an object at line 1 column 1"
    assert str(evidence_error.value) == "EOF while parsing a list at line 1 column 1"
    assert str(contract_error.value) == "expected value at line 1 column 1"
    # A well-formed contract is never needed: any JSON value renders.
    assert "<h2>What was checked</h2>" in qv.review_html_json(good, ev, "null", LABEL, COLUMNS)


def test_json_nesting_limit(qv):
    report = json.loads(report_text("pass"))
    deep = "[" * 126 + "]" * 126  # 127 levels inside the report object
    text = json.dumps(report)[:-1] + ', "extra": ' + deep + "}"
    assert qv.review_markdown_json(text, golden("evidence.json"), LABEL, COLUMNS) == golden("pass.md")
    too_deep = json.dumps(report)[:-1] + ', "extra": [' + deep + "]}"
    with pytest.raises(qv.ContractError, match="recursion limit exceeded"):
        qv.review_markdown_json(too_deep, golden("evidence.json"), LABEL, COLUMNS)


def test_arguments(qv):
    assert qv.review_markdown_json.__doc__ == "Render the Markdown CI summary from the same report and evidence."
    assert qv.review_html_json.__doc__ == (
        "Render the offline HTML review from a report, evidence and contract.\n\n"
        "The documents arrive as JSON so Python and the browser feed the one renderer\n"
        "the same bytes rather than each shaping the input its own way.")
    assert list(inspect.signature(qv.review_html_json).parameters) == [
        "report_json", "evidence_json", "contract_json", "label", "column_names"]
    assert list(inspect.signature(qv.review_markdown_json).parameters) == [
        "report_json", "evidence_json", "label", "column_names"]
    names = [n for n in qv.__all__ if n.startswith("review_")]
    assert names == ["review_html_json", "review_markdown_json"]

    good, ev = report_text("pass"), golden("evidence.json")
    assert qv.review_markdown_json(column_names=tuple(COLUMNS), label=LABEL, evidence_json=ev,
                                   report_json=good) == golden("pass.md")
    with pytest.raises(TypeError, match=r"review_html_json\(\) missing 1 required positional argument: 'column_names'"):
        qv.review_html_json(good, ev, "{}", LABEL)
    with pytest.raises(TypeError) as info:
        qv.review_markdown_json(good, ev, LABEL, "order_id")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert getattr(info.value, "__notes__", ["while processing 'column_names'"]) == ["while processing 'column_names'"]
    # Arguments are taken in signature order: the first bad one is named, before any JSON is read.
    with pytest.raises(TypeError) as info:
        qv.review_html_json("{", b"{}", None, 1, "x")
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    assert getattr(info.value, "__notes__", ["while processing 'evidence_json'"]) == ["while processing 'evidence_json'"]
    with pytest.raises(TypeError) as info:
        qv.review_markdown_json(good, ev, LABEL, ["a", 2])
    assert str(info.value) == "'int' object is not an instance of 'str'"
    with pytest.raises(UnicodeEncodeError):
        qv.review_markdown_json(good, ev, "\ud800", COLUMNS)
