#!/usr/bin/python3
"""The board's page in a real browser: Debian's chromium, headless, driven
through chromium-driver by python3-selenium, on pages that `vboard --web 0`
serves for the shipped image and for test images.

    PageTest.py VBOARD FIRMWARE_ELF TEST_IMAGES_DIR PICTURE [unittest arguments]

PICTURE is where the loaded page with its report is saved as a PNG (in the
build tree; `make web-picture` copies it to docs/web.png).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

VBOARD, FIRMWARE_ELF, TEST_IMAGES, PICTURE = sys.argv[1:5]
del sys.argv[1:5]

URL_LINE = re.compile(r"^vboard: the board's page is at (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))$")
# The accelerometer's answers of `make run`, and the report they give.
RUN_ARGS = ["--accel-reg", "0x00=0x4A", "--accel-reg", "0x01=0x53", "--accel-reg", "0x02=0x31",
            "--accel-xyz", "0x0012,0xFFE0,0x0400"]
REPORT = ["Vendor device ID: 0x4A", "Vendor MEMS device ID: 0x53", "Part ID: 0x31",
          "X-Axis: 0x0012", "Y-Axis: 0xFFE0", "Z-Axis: 0x0400"]
WAIT = 10  # seconds of wall time for anything the page should show

# Set before the page's own scripts run: its WebSocket kept as
# window.boardSocket, so that a test can act the moment a message comes.
# The waveform is the board's last 10 ms: a pause that is to catch the UART
# in it must come sooner than a round of the page's polling could.
SOCKET_HOOK = """
(function () {
    var Native = window.WebSocket;
    function Kept(url, protocols) {
        var socket = protocols === undefined ? new Native(url) : new Native(url, protocols);
        window.boardSocket = socket;
        return socket;
    }
    Kept.prototype = Native.prototype;
    ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) { Kept[k] = Native[k]; });
    window.WebSocket = Kept;
})();
"""
# Pauses the board at the first UART message since now after which the
# console's text holds TEXT, from the socket's own listener.
PAUSE_ON_UART = """
var socket = window.boardSocket, text = arguments[0], seen = '';
socket.addEventListener('message', function listen(event) {
    var m = JSON.parse(event.data);
    if (m.type !== 'uart') return;
    seen += m.data;
    if (seen.indexOf(text) < 0) return;
    socket.removeEventListener('message', listen);
    socket.send(JSON.stringify({ type: 'pause' }));
});
"""


class Board:
    """vboard --web 0 on one image, its page's URL read from standard error."""

    def __init__(self, image, *options):
        self.process = subprocess.Popen([VBOARD, "--web", "0", *options, image], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.stderr = []
        found = threading.Event()

        def read():
            for line in self.process.stderr:
                self.stderr.append(line.rstrip("\n"))
                m = URL_LINE.match(self.stderr[-1])
                if m and not found.is_set():
                    self.url, self.port, self.token = m.group(1), m.group(2), m.group(3)
                    found.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not found.wait(WAIT):
            self.close()
            raise AssertionError("vboard printed no page URL; its standard error:\n" + "\n".join(self.stderr))
        self.base = "http://127.0.0.1:%s" % self.port

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(WAIT)
        self.process.stderr.close()

    def complaints(self):
        """What vboard said besides its URL, the resets the page asked for
        and how it ended: a line for each message from the page it ignored,
        among others."""
        return [line for line in self.stderr
                if not URL_LINE.match(line) and not line.startswith("vboard: stopped by SIGTERM")
                and not line.startswith("vboard: reset by the page's reset button at ")]


def setUpModule():
    global browser, profile
    profile = tempfile.mkdtemp(prefix="vboard-web-profile-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    options.add_argument("--headless")
    options.add_argument("--user-data-dir=" + profile)
    options.add_argument("--disable-gpu")
    # Chromium's sandbox refuses to start as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    # A page of 1280 x 780 pixels inside the window, whatever the browser's own frame takes.
    browser.set_window_size(1280, 780)
    frame = 780 - browser.execute_script("return window.innerHeight")
    browser.set_window_size(1280, 780 + frame)


def tearDownModule():
    browser.quit()
    shutil.rmtree(profile, ignore_errors=True)


def terminal_lines():
    """The terminal's rows as its screen shows them, trailing blanks dropped."""
    rows = browser.execute_script(
        "return Array.from(document.querySelectorAll('#terminal .xterm-rows > div'), r => r.textContent);")
    return [row.replace("\u00a0", " ").rstrip() for row in rows]


def wait_for(what, condition, timeout=WAIT):
    """condition()'s first true value within the timeout, else a failure that names what was awaited."""
    try:
        return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda _: condition())
    except Exception as e:
        raise AssertionError("the page never showed " + what) from e


def text_of(element_id):
    return browser.find_element(By.ID, element_id).text


def done_count():
    return int(browser.find_element(By.ID, "done").get_attribute("data-count") or 0)


def click_and_wait_done(button, what):
    """Presses a control's button and waits for the board's note that it
    took effect: its virtual time, in ns."""
    count = done_count()
    browser.find_element(By.ID, button).click()
    wait_for("the %s taking effect" % what, lambda: done_count() > count)
    done = browser.find_element(By.ID, "done")
    assert done.get_attribute("data-what") == what, done.text
    return int(done.get_attribute("data-at-ns"))


class PageTest(unittest.TestCase):
    def open(self, image, *options, keep_socket=False):
        board = Board(image, *options)
        # Every message the page sent is one the board takes.
        self.addCleanup(lambda: self.assertEqual(board.complaints(), []))
        self.addCleanup(board.close)
        if keep_socket:
            hook = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": SOCKET_HOOK})
            self.addCleanup(browser.execute_cdp_cmd, "Page.removeScriptToEvaluateOnNewDocument", hook)
        browser.get(board.url)
        wait_for("the link connected", lambda: text_of("link") == "connected")
        return board

    def report_lines(self):
        return [line for line in terminal_lines() if line]

    def test_report_in_the_terminal(self):
        self.open(FIRMWARE_ELF, *RUN_ARGS, keep_socket=True)
        wait_for("the report", lambda: self.report_lines() == REPORT)
        # For the picture, the report again after a reset, the board paused
        # as its last line comes, while the waveform's 10 ms may still hold
        # the UART sending it. The UART's bytes come to the page every 10 ms
        # or so, and the board runs in slices of a millisecond: the line may
        # have ended more than 10 ms before the pause (about one time in
        # two), so a few tries for a picture with the frames.
        for _ in range(6):
            if text_of("status").startswith("paused"):
                click_and_wait_done("run", "run")
            browser.execute_script(PAUSE_ON_UART, "Z-Axis: 0x0400\n")
            browser.find_element(By.ID, "reset").click()
            wait_for("the board paused", lambda: text_of("status").startswith("paused"))
            wait_for("the report after the reset", lambda: self.report_lines()[-6:] == REPORT)
            # The board sends a waveform every 200 ms, paused too: one since the pause.
            time.sleep(0.5)
            if "UART TX:1," not in browser.find_element(By.ID, "wave").get_attribute("data-signals"):
                break
        os.makedirs(os.path.dirname(PICTURE), exist_ok=True)
        self.assertTrue(browser.save_screenshot(PICTURE))

    def test_waveform_shows_the_uart_sending(self):
        # uart-print keeps the UART's line busy: every window of the
        # waveform holds its frames, and nothing comes in.
        self.open(os.path.join(TEST_IMAGES, "uart-print.elf"))
        wait_for("the image printing", lambda: "tick" in terminal_lines())

        def rows():
            shown = browser.find_element(By.ID, "wave").get_attribute("data-signals")
            return dict(row.split(":") for row in shown.split(",")) if shown else None
        drawn = wait_for("a waveform", rows)
        self.assertEqual(set(drawn), {"UART TX", "UART RX", "SPI0 SCLK", "SPI0 MOSI", "SPI0 MISO",
                                      "accelerometer CS"})
        self.assertGreater(int(drawn["UART TX"]), 2)
        self.assertEqual(drawn["UART RX"], "1")

    def test_typing_reaches_the_firmware(self):
        # uart-echo sends back each byte it receives: the line shows only
        # what went through the firmware, the page echoes nothing itself.
        self.open(os.path.join(TEST_IMAGES, "uart-echo.elf"))
        browser.find_element(By.ID, "terminal").click()
        ActionChains(browser).send_keys("hello, board").perform()
        wait_for("the echo", lambda: "hello, board" in terminal_lines())

    def test_accelerometer_change_shows_after_reset(self):
        self.open(FIRMWARE_ELF, *RUN_ARGS)
        wait_for("the report", lambda: self.report_lines() == REPORT)
        x = browser.find_element(By.ID, "accel-x")
        x.clear()
        x.send_keys("0x1234")
        click_and_wait_done("apply-accel", "accel")
        wait_for("the new sample answering", lambda: "X 0x1234" in text_of("accel-now"))
        click_and_wait_done("reset", "reset")
        wait_for("the second report",
                 lambda: self.report_lines() == REPORT + REPORT[:3] + ["X-Axis: 0x1234"] + REPORT[4:])

    def test_sample_out_of_range_is_not_sent(self):
        self.open(FIRMWARE_ELF, *RUN_ARGS)
        wait_for("the accelerometer's sample", lambda: "X 0x0012" in text_of("accel-now"))
        for typed in ["0x10000", "32768", "-32769", "twelve"]:
            with self.subTest(typed=typed):
                x = browser.find_element(By.ID, "accel-x")
                x.clear()
                x.send_keys(typed)
                browser.find_element(By.ID, "apply-accel").click()
                self.assertIn("not a 16-bit sample", text_of("accel-note"))
                self.assertIn("invalid", x.get_attribute("class"))
        time.sleep(0.3)  # a few states later the board still answers the old sample
        self.assertIn("X 0x0012", text_of("accel-now"))

    def test_toggled_pin_shows_both_levels(self):
        # pin-toggle flips every pin of port 2 in a loop of two instructions:
        # paused, each step is one of them, and two steps see both levels.
        self.open(os.path.join(TEST_IMAGES, "pin-toggle.elf"))
        pin = 'td[data-pin="P2.0"]'
        wait_for("P2.0 driven", lambda: browser.find_element(By.CSS_SELECTOR, pin + " .direction").text == "output")
        click_and_wait_done("pause", "pause")
        levels = set()
        for _ in range(4):
            # The board sends its state with each note, and every 50 ms.
            time.sleep(0.1)
            levels.add(browser.find_element(By.CSS_SELECTOR, pin + " .level").text)
            click_and_wait_done("step", "step")
        self.assertEqual(levels, {"0", "1"})

    def test_pause_stops_time_and_a_reload_reattaches(self):
        board = self.open(FIRMWARE_ELF, *RUN_ARGS)
        first = wait_for("virtual time", lambda: browser.find_element(By.ID, "time").get_attribute("data-ns"))
        wait_for("virtual time going on", lambda: browser.find_element(By.ID, "time").get_attribute("data-ns") != first)
        paused_at = click_and_wait_done("pause", "pause")
        wait_for("the board paused", lambda: text_of("status").startswith("paused"))
        shown = text_of("time")
        time.sleep(0.5)
        self.assertEqual(text_of("time"), shown)
        self.assertTrue(browser.find_element(By.ID, "step").is_enabled())
        # A new page on the same board finds it as it was left.
        browser.get(board.url)
        wait_for("the link connected", lambda: text_of("link") == "connected")
        wait_for("the board paused", lambda: text_of("status").startswith("paused"))
        self.assertEqual(text_of("time"), shown)
        self.assertGreaterEqual(int(browser.find_element(By.ID, "time").get_attribute("data-ns")), paused_at)
        click_and_wait_done("run", "run")
        wait_for("time going on again", lambda: text_of("time") != shown)

    def test_speed_selector(self):
        self.open(os.path.join(TEST_IMAGES, "uart-echo.elf"))
        wait_for("the board at 1x", lambda: text_of("status") == "running at 1x")
        for value in ["10x", "max", "1x"]:
            with self.subTest(speed=value):
                count = done_count()
                Select(browser.find_element(By.ID, "speed")).select_by_value(value)
                wait_for("the speed taking effect", lambda: done_count() > count)
                self.assertEqual(browser.find_element(By.ID, "done").get_attribute("data-what"), "speed")
                wait_for("the board at " + value, lambda: text_of("status") == "running at " + value)

    def test_second_page_takes_the_board_over(self):
        board = self.open(FIRMWARE_ELF, *RUN_ARGS)
        wait_for("the report", lambda: self.report_lines() == REPORT)
        first = browser.current_window_handle
        browser.switch_to.new_window("tab")
        second = browser.current_window_handle

        def close_second():
            browser.switch_to.window(second)
            browser.close()
            browser.switch_to.window(first)
        self.addCleanup(close_second)
        browser.get(board.url)
        wait_for("the second page connected", lambda: text_of("link") == "connected")
        browser.switch_to.window(first)
        wait_for("the first page let go", lambda: text_of("link") == "another page has the board")
        # The first page does not take the board back by itself: a second
        # later the second page still has it.
        time.sleep(1)
        browser.switch_to.window(second)
        self.assertEqual(text_of("link"), "connected")
        browser.switch_to.window(first)
        browser.find_element(By.ID, "reconnect").click()
        wait_for("the first page back", lambda: text_of("link") == "connected")
        # The board sends the console so far again: shown once, not twice.
        time.sleep(0.3)
        self.assertEqual(self.report_lines(), REPORT)

    def test_request_without_the_token_is_refused(self):
        board = self.open(FIRMWARE_ELF, *RUN_ARGS)
        wrong = "0" * 32 if board.token != "0" * 32 else "1" * 32
        for path in ["/", "/?token=" + wrong, "/page.js", "/xterm.js?token=" + board.token[:-1],
                     "/ws?token=" + wrong]:
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(board.base + path, timeout=WAIT)
                self.assertEqual(refused.exception.code, 403)
                self.assertLessEqual(refused.exception.read().count(b"\n"), 1)
        with urllib.request.urlopen(board.base + "/xterm.js?token=" + board.token, timeout=WAIT) as ok:
            self.assertEqual(ok.status, 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
