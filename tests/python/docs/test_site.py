"""The built documentation site needs no network: no page loads a script, a
style, a font or an image from another host, and the search finds pages both
when the site is opened from its folder and when it is served.

scripts/docs.sh runs these on the site it has just built (it names the folder
in SIMWIRE_DOCS_SITE); elsewhere they are skipped.
"""

import functools
import html.parser
import http.server
import os
import pathlib
import re
import threading
import time
import urllib.parse

import pytest

from support.browser import OFFLINE, chromium

SITE = os.environ.get("SIMWIRE_DOCS_SITE")
WAIT = 20.0

needs_site = pytest.mark.skipif(
    not SITE, reason="the built site is checked by scripts/docs.sh (SIMWIRE_DOCS_SITE)"
)

# The attributes by which a page loads something rather than links to it.
_LOADS = {
    "script": ("src",),
    "img": ("src", "srcset"),
    "source": ("src", "srcset"),
    "iframe": ("src",),
    "embed": ("src",),
    "object": ("data",),
    "audio": ("src",),
    "video": ("src", "poster"),
    "image": ("href", "xlink:href"),  # in inline SVG
    "use": ("href", "xlink:href"),
}
# <link rel=...> kinds that load; a plain link to another page does not.
_LOADING_LINKS = {
    "stylesheet",
    "icon",
    "shortcut",
    "preload",
    "modulepreload",
    "manifest",
    "apple-touch-icon",
    "prefetch",
    "preconnect",
    "dns-prefetch",
}
_CSS_URL = re.compile(r"""url\(\s*['"]?([^'")\s]+)|@import\s+['"]([^'"]+)""")


def outside(url):
    """Whether ``url`` names another host (data: and relative URLs do not)."""
    url = url.strip()
    parts = urllib.parse.urlsplit(url)
    return bool(parts.netloc) or parts.scheme in ("http", "https", "ftp", "ws", "wss")


class _Loads(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.urls = []
        self._in_style = False

    def handle_starttag(self, tag, attrs):
        values = dict(attrs)
        names = list(_LOADS.get(tag, ()))
        if tag == "link" and set((values.get("rel") or "").lower().split()) & _LOADING_LINKS:
            names.append("href")
        for name in names:
            value = values.get(name) or ""
            candidates = (
                [c.split()[0] for c in value.split(",") if c.strip()]
                if "srcset" in name
                else [value]
            )
            self.urls += [c for c in candidates if c]
        if values.get("style"):
            self.urls += css_urls(values["style"])
        self._in_style = tag == "style"

    def handle_endtag(self, tag):
        self._in_style = False

    def handle_data(self, data):
        if self._in_style:
            self.urls += css_urls(data)


def css_urls(text):
    return [a or b for a, b in _CSS_URL.findall(text)]


def outside_loads(path):
    """The outside URLs that the page or style sheet at ``path`` loads."""
    text = pathlib.Path(path).read_text(encoding="utf-8", errors="replace")
    if str(path).endswith(".css"):
        urls = css_urls(text)
    else:
        parser = _Loads()
        parser.feed(text)
        urls = parser.urls
    return [url for url in urls if outside(url)]


@pytest.mark.parametrize(
    "text, found",
    [
        ('<script src="https://unpkg.com/x/shim"></script>', ["https://unpkg.com/x/shim"]),
        ('<link rel="stylesheet" href="//fonts.example/css">', ["//fonts.example/css"]),
        ('<img srcset="a.png 1x, https://cdn.example/b.png 2x">', ["https://cdn.example/b.png"]),
        (
            '<div style="background: url(https://x.example/i.png)"></div>',
            ["https://x.example/i.png"],
        ),
        ("<style>@import 'http://x.example/s.css';</style>", ["http://x.example/s.css"]),
        ('<a href="https://elsewhere.example/">a link, not a load</a>', []),
        ('<script src="assets/bundle.js"></script><img src="data:image/png;base64,AA">', []),
    ],
)
def test_the_scan_finds_outside_loads_in(tmp_path, text, found):
    page = tmp_path / "page.html"
    page.write_text(text, encoding="utf-8")
    assert outside_loads(page) == found


@needs_site
def test_no_page_of_the_site_loads_anything_from_another_host():
    files = sorted(p for p in pathlib.Path(SITE).rglob("*") if p.suffix in (".html", ".css"))
    assert any(p.name == "index.html" for p in files)
    wrong = ["%s: %s" % (p.relative_to(SITE), url) for p in files for url in outside_loads(p)]
    assert wrong == []


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


@pytest.fixture(scope="module")
def served_site():
    handler = functools.partial(_Quiet, directory=SITE)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="module")
def offline_browser(tmp_path_factory):
    with chromium(tmp_path_factory.mktemp("chromium-profile"), WAIT, OFFLINE) as driver:
        yield driver


def search(browser, word, page):
    """Types ``word`` into the site's search and waits for ``page`` among the
    first results."""
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By

    try:
        box = browser.find_element(By.CSS_SELECTOR, "input.md-search__input")
        if not box.is_displayed():  # a narrow window folds the box behind its icon
            browser.find_element(By.CSS_SELECTOR, "label.md-search__icon").click()
        box.click()
        box.clear()
        box.send_keys(word)
    except WebDriverException as error:
        # The theme hides the box when its search could not start.
        raise AssertionError("the page offers no search box to type in: %s" % error.msg) from None
    # The list is redrawn as the query grows: read it whole, in one go, until
    # it holds the page or the time is up.
    listed = []
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        hrefs = browser.execute_script(
            "return Array.from(document.querySelectorAll('.md-search-result__item > a'),"
            " link => link.href);"
        )
        listed = ["/".join(urllib.parse.urlsplit(h).path.split("/")[-2:]) for h in hrefs]
        if page in listed[:3]:
            return
        time.sleep(0.05)
    raise AssertionError("the search for %r listed %s, not %s first" % (word, listed, page))


@needs_site
@pytest.mark.parametrize("opened", ["from the folder", "served"])
def test_the_search_finds_the_page_about_a_word_with_no_network(
    offline_browser, served_site, opened
):
    start = (
        pathlib.Path(SITE, "index.html").resolve().as_uri()
        if opened == "from the folder"
        else served_site
    )
    offline_browser.get(start)
    # No request reaches another host from this browser.
    reached = offline_browser.execute_async_script(
        "const done = arguments[0];"
        "fetch('https://example.org/', {mode: 'no-cors'})"
        ".then(() => done(true), () => done(false));"
    )
    assert reached is False
    search(offline_browser, "scenarios", "reference/scenarios.html")
