"""What the browser tests share: Debian's headless Chromium driven through
chromedriver, for the pages users open (the view's page, the report page and
the documentation site), a wait that polls, and a count of the pixels a page
drew in its colours."""

import contextlib
import os
import shutil
import time

import pytest

from support.view import WAIT

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

# No request leaves the machine: every name resolves to nothing and every
# connection but loopback goes to a proxy on a closed port.
OFFLINE = ("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=127.0.0.1:9")

#: Pixels of a colour the page draws: the charts' line, the aircraft.
COUNT_PIXELS = """
const canvas = arguments[0], want = arguments[1];
const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
let count = 0;
for (let i = 0; i < data.length; i += 4) {
  const r = data[i], g = data[i + 1], b = data[i + 2];
  const line = b > 140 && r < 90 && g > 80 && g < 150, aircraft = r > 140 && g < 90 && b < 90;
  if (want === "aircraft" ? aircraft : line) count++;
}
return count;
"""


def start_browser(profile, timeout=WAIT, arguments=()):
    """Headless Chromium with its profile in the folder ``profile`` (the
    caller quits it); skips the test where there is no Chromium with
    chromedriver."""
    pytest.importorskip("selenium", reason="the browser tests need selenium (the test extra)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.skip(
            "no Chromium with chromedriver here (Debian: chromium chromium-driver; "
            "scripts/setup-tests.sh installs them)"
        )
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless=new",
        "--no-sandbox",  # the tests run as root
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1050",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=%s" % profile,
        *arguments,
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(timeout)
    driver.set_script_timeout(timeout)
    return driver


@contextlib.contextmanager
def chromium(profile, timeout=WAIT, arguments=()):
    """``start_browser`` for a ``with`` block, which quits it."""
    driver = start_browser(profile, timeout, arguments)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    with chromium(tmp_path_factory.mktemp("chromium-profile")) as driver:
        yield driver


def until(condition, timeout, what):
    """Polls ``condition`` until it gives something true; that, or a failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("not within %.1f s: %s" % (timeout, what))
        time.sleep(0.05)
