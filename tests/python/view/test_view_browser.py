"""The page in a real browser: Debian's headless Chromium driven through
chromedriver, against ``simwire view`` and the stand-in simulator."""

import pathlib
import re
import time

import pytest

import simwire.view

from support.view import WAIT

pytest.importorskip("aiohttp", reason="the view's tests need simwire[view] (aiohttp)")
pytest.importorskip("selenium", reason="the browser tests need selenium (the test extra)")

from selenium.webdriver.common.by import By  # noqa: E402

from support.browser import COUNT_PIXELS, until  # noqa: E402

SCREENSHOT = pathlib.Path(__file__).resolve().parents[3] / "build" / "view-screenshot.png"


def values_shown(driver):
    """Each row's key and the text of its value cell."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#values tbody tr'))"
        ".map(r => [r.dataset.key, r.querySelector('td.value').textContent]);"
    )


def first_value(driver):
    """The first row's value, "" before there is one."""
    shown = values_shown(driver)
    return shown[0][1] if shown else ""


def row(driver, key):
    found = driver.find_elements(By.CSS_SELECTOR, '#values tr[data-key="%s"]' % key)
    return found[0] if found else None


def state_of(driver):
    return driver.find_element(By.ID, "state").get_attribute("data-state")


def test_the_page_shows_live_values_charts_the_track_and_events(browser, standin, view_command):
    # Twenty times as fast: the screenshot shows a stretch of the circuit.
    simulator = standin(time_scale=20.0)
    view = view_command()
    browser.get(view.url)
    first = until(
        lambda: all(text for _, text in values_shown(browser)) and values_shown(browser),
        WAIT,
        "every datum's value",
    )
    # Measured by the page's own clock, from its load to its first values.
    timing = browser.execute_script(
        "return [document.body.dataset.loadedMs, document.body.dataset.firstValuesMs];"
    )
    assert int(timing[1]) - int(timing[0]) < 2000, timing
    assert [key for key, _ in first][:3] == ["title", "circuit_leg_name", "latitude"]
    assert dict(first)["title"] == "Stand-in Trainer"
    until(lambda: values_shown(browser) != first, 3.0, "values that change")
    assert browser.find_element(By.ID, "state").text == "connected to SimWire stand-in 1.0.0.0"

    chart = browser.find_element(By.CSS_SELECTOR, 'canvas[data-key="altitude"]')
    until(lambda: int(chart.get_attribute("data-drawn")) > 5, 3.0, "a chart with points")
    # Its line is on the canvas (at the start a short flat one: on the runway).
    until(lambda: browser.execute_script(COUNT_PIXELS, chart, "line") > 10, 3.0, "the line")
    # A chart for every number, none for text.
    charted = {
        c.get_attribute("data-key")
        for c in browser.find_elements(By.CSS_SELECTOR, "#charts canvas")
    }
    assert "altitude" in charted and "title" not in charted and "circuit_leg_name" not in charted
    track = browser.find_element(By.ID, "track")
    until(lambda: int(track.get_attribute("data-points")) > 5, 3.0, "a track")
    assert browser.execute_script(COUNT_PIXELS, track, "aircraft") > 20

    # The window is adjustable: the chart is drawn again over the new one.
    chart_window = browser.find_element(By.ID, "window")
    assert chart.get_attribute("data-span") == "60"
    browser.execute_script(
        "arguments[0].value = '10'; arguments[0].dispatchEvent(new Event('change'));",
        chart_window,
    )
    until(lambda: chart.get_attribute("data-span") == "10", 3.0, "the chart over 10 s")
    assert browser.execute_script(COUNT_PIXELS, chart, "line") > 10
    browser.execute_script(
        "arguments[0].value = '2'; arguments[0].dispatchEvent(new Event('change'));",
        chart_window,
    )
    assert chart_window.get_attribute("value") == "10"  # below 5 s: refused, put back

    simulator.fire_event("Landing", 4242)
    entry = until(
        lambda: [
            e
            for e in browser.find_elements(By.CSS_SELECTOR, '#events li[data-name="Landing"]')
            if "4242" in e.text
        ],
        3.0,
        "the fired event in the log",
    )[0]
    assert re.match(r"^\d\d:\d\d:\d\d\.\d{3}\s*Landing\s*4242$", entry.text), entry.text

    simulator.pause()
    pause = browser.find_element(By.ID, "pause")
    until(lambda: pause.text == "paused", 3.0, "the pause state")
    simulator.resume()
    until(lambda: pause.text == "running", 3.0, "running again")
    SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
    browser.set_window_size(1400, 1300)  # the charts too
    try:
        until(lambda: browser.execute_script(COUNT_PIXELS, chart, "line") > 10, 3.0, "redrawn")
        assert browser.save_screenshot(str(SCREENSHOT))
    finally:
        browser.set_window_size(1400, 1050)
    assert SCREENSHOT.stat().st_size > 10000


def test_adding_and_removing_a_datum_and_a_refusal_shown_by_it(browser, standin, view_command):
    standin()
    view = view_command("ALTITUDE,feet")
    browser.get(view.url)
    until(lambda: first_value(browser), 3.0, "the first value")
    until(
        lambda: len(browser.find_elements(By.CSS_SELECTOR, "#add-type option")) > 5,
        3.0,
        "the types from the server",
    )

    def add(name, unit="", datatype=None):
        browser.find_element(By.ID, "add-name").send_keys(name)
        if unit:
            browser.find_element(By.ID, "add-unit").send_keys(unit)
        if datatype:
            browser.execute_script(
                "document.getElementById('add-type').value = arguments[0];", datatype
            )
        browser.find_element(By.ID, "add-button").click()

    def column_widths():
        return [th.rect["width"] for th in browser.find_elements(By.CSS_SELECTOR, "#values th")]

    before = column_widths()
    add("NO SUCH DATUM")
    refused = until(lambda: row(browser, "no_such_datum"), 3.0, "the new row")
    until(lambda: refused.get_attribute("data-status") == "refused", 3.0, "the refusal")
    assert column_widths() == before  # the long refusal wraps in its cell
    status = refused.find_element(By.CSS_SELECTOR, "td.status").text
    assert status == "refused by the simulator: NAME_UNRECOGNIZED (the name)"
    assert refused.find_element(By.CSS_SELECTOR, "td.value").text == ""

    add("altitude", "FEET")
    error = browser.find_element(By.ID, "add-error")
    until(lambda: error.text, 3.0, "the server's error")
    assert error.text == "ALTITUDE (feet) is shown already (as 'altitude')"

    add("CIRCUIT LEG NAME", "", "STRING32")
    added = until(lambda: row(browser, "circuit_leg_name"), 3.0, "the added row")
    until(lambda: added.find_element(By.CSS_SELECTOR, "td.value").text, 3.0, "its value")
    assert not browser.find_elements(By.CSS_SELECTOR, 'canvas[data-key="circuit_leg_name"]')

    refused.find_element(By.CSS_SELECTOR, "td.remove button").click()
    until(lambda: row(browser, "no_such_datum") is None, 3.0, "the row removed")
    assert [key for key, _ in values_shown(browser)] == ["altitude", "circuit_leg_name"]


def test_a_lost_simulator_shows_at_once_and_the_page_resumes(browser, standin, view_command):
    simulator = standin()
    view = view_command("SIMULATION TIME,seconds", "--event", "Takeoff")
    browser.get(view.url)
    until(
        lambda: state_of(browser) == "connected" and first_value(browser),
        3.0,
        "connected with values",
    )
    simulator.close()
    stopped = time.monotonic()
    until(lambda: state_of(browser) == "lost", 1.0, "the lost state within a second")
    assert time.monotonic() - stopped < 1.0
    assert browser.find_element(By.ID, "state").text == "lost: the simulator quit; reconnecting"
    before = values_shown(browser)
    standin()
    until(lambda: state_of(browser) == "connected", WAIT, "connected again")
    until(lambda: values_shown(browser) != before, 3.0, "values moving again")


def test_beyond_loopback_the_page_works_with_the_token_alone(browser, standin, view_server):
    standin()
    token = "a-browser-test-token"
    view = view_server(token=token)
    browser.get(view.url())
    assert "needs the token" in browser.find_element(By.TAG_NAME, "body").text
    browser.get(view.url(token=token))
    until(lambda: first_value(browser), 3.0, "values")
    # The page drops the token from its address once its cookie holds it.
    assert "token" not in browser.current_url
    browser.refresh()  # with the cookie alone
    until(lambda: first_value(browser), 3.0, "values again")


@pytest.mark.parametrize(
    "low, high",
    [(45.99992, 46.00008), (1200.0, 3000.0), (-0.0001, 0.0001), (1e7, 1e7 + 3), (99.5, 100.5)],
)
def test_a_chart_s_axis_labels_read_apart(browser, low, high):
    source = (pathlib.Path(simwire.view.__file__).parent / "static" / "charts.js").read_text()
    browser.get("about:blank")
    labels = browser.execute_script(
        source + "; return window.SimwireCharts.axisLabels(arguments[0], arguments[1]);",
        low,
        high,
    )
    assert labels[0] != labels[1]
    assert [float(label) for label in labels] == pytest.approx([low, high], rel=1e-4, abs=1e-9)
