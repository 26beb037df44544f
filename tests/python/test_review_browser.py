"""The review pages in a real browser: no console error, no request leaving the page, and a screenshot of each.

Drives the system's Chromium headless through Playwright (no browser download). A machine without the browser
skips, unless QV_REQUIRE_BROWSER=1 (set by CI, whose set-up installs both) makes that a failure.
"""
import os
import pathlib
import shutil

import pytest

from conftest import SANITIZED

# The sanitized run preloads the sanitizer runtimes into every child process, the browser and Playwright's driver
# included, which then hang; the renderer itself is covered under the sanitizers by test_review.py.
pytestmark = pytest.mark.skipif(SANITIZED, reason="the pages are opened in the plain run")

ROOT = pathlib.Path(__file__).resolve().parents[2]
GOLDEN = pathlib.Path(__file__).parent / "review_golden"
LABEL = "orders <Q4> & returns"
COLUMNS = ["order_id", "amount", "country", "note"]
SHOTS = ROOT / "build" / "review_screenshots"
# Root in a container has no user namespaces for the sandbox; /dev/shm may be tiny there too.
LAUNCH_ARGS = ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"]


def _unavailable(reason):
    if os.environ.get("QV_REQUIRE_BROWSER") == "1":
        pytest.fail(f"browser test needs {reason}")
    pytest.skip(f"browser test needs {reason}")


@pytest.fixture(scope="module")
def browser():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        _unavailable("the playwright package")
    executable = shutil.which("chromium") or shutil.which("chromium-browser")
    if executable is None:
        _unavailable("the chromium package")
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=executable, headless=True, args=LAUNCH_ARGS)
        try:
            yield browser
        finally:
            browser.close()


def _open(browser, path):
    """Loads a page from disk; returns the console errors and every request other than the page itself."""
    page = browser.new_page(viewport={"width": 1200, "height": 900})
    errors, requests = [], []
    url = path.resolve().as_uri()
    page.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.on("request", lambda request: requests.append(request.url) if request.url != url else None)
    page.goto(url, wait_until="load")
    page.wait_for_timeout(200)  # lets late violation reports reach the console
    return page, errors, requests


def _render(qv, case):
    text = lambda name: (GOLDEN / name).read_text(encoding="utf-8")
    return qv.review_html_json(text(f"{case}.report.json"), text("evidence.json"), text("contract.json"), LABEL,
                               COLUMNS)


@pytest.mark.parametrize("case", ["pass", "fail", "unsampled"])
def test_page_opens_clean_offline(qv, browser, case):
    SHOTS.mkdir(parents=True, exist_ok=True)
    path = SHOTS / f"{case}.html"
    path.write_text(_render(qv, case), encoding="utf-8")
    page, errors, requests = _open(browser, path)
    try:
        assert errors == []
        assert requests == []
        assert page.title() == f"QuorValent review \u00b7 {LABEL}"
        assert page.inner_text("h2 >> nth=0") == "Where to investigate"
        # The inline stylesheet applies (the policy allows it): the metrics sit in three columns.
        columns = page.eval_on_selector(".metrics", "e => getComputedStyle(e).gridTemplateColumns.split(' ').length")
        assert columns == 3
        page.screenshot(path=str(SHOTS / f"{case}.png"), full_page=True)
    finally:
        page.close()


def test_policy_blocks_what_a_page_would_load(qv, browser, tmp_path):
    # The same page with an image and a script slipped in: the policy refuses both and says so on the console,
    # which shows that the listeners above would see a leak.
    page_text = _render(qv, "fail").replace(
        "</main>", '<img src="http://127.0.0.1:9/x.png"><script>document.title = "ran"</script></main>')
    path = tmp_path / "tampered.html"
    path.write_text(page_text, encoding="utf-8")
    page, errors, _ = _open(browser, path)
    try:
        assert page.title() != "ran"
        assert any("Content Security Policy" in error for error in errors)
    finally:
        page.close()


def test_controls_in_a_label_are_shown_as_escapes(qv, browser, tmp_path):
    # A right-to-left override and an escape in the label: the browser shows their escapes as text, so nothing on
    # the page is reversed or hidden.
    label = "orders\u202e4Q\x1b[31m"
    text = lambda name: (GOLDEN / name).read_text(encoding="utf-8")
    path = tmp_path / "controls.html"
    path.write_text(qv.review_html_json(text("fail.report.json"), text("evidence.json"), text("contract.json"), label,
                                        COLUMNS), encoding="utf-8")
    page, errors, _ = _open(browser, path)
    try:
        assert errors == []
        shown = page.inner_text("body")
        assert "\u202e" not in shown and "\x1b" not in shown
        assert "orders\\u{202e}4Q\\u{1b}[31m" in shown
        assert page.title() == "QuorValent review \u00b7 orders\\u{202e}4Q\\u{1b}[31m"
    finally:
        page.close()
