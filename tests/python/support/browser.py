"""What the browser tests share: Debian's headless Chromium driven through
chromedriver (a module-scoped fixture), a wait that polls, and a count of
the pixels a page drew in its colours."""

import os
import shutil
import time

import pytest

from support.view import WAIT

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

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


def start_browser(profile):
    """Headless Chromium with its profile in the folder ``profile``; skips
    the test where there is no Chromium with chromedriver."""
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.skip(
            "no Chromium with chromedriver here (Debian: chromium chromium-driver; "
            "scripts/setup-tests.sh installs them)"
        )
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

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
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    driver = start_browser(tmp_path_factory.mktemp("chromium-profile"))
    try:
        yield driver
    finally:
        driver.quit()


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
