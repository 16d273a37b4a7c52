#!/usr/bin/python3
"""Opens the generated help file in headless Chromium and checks it.

    browser_test.py HELP_DIR SCREENSHOT

Every page loads without a console error, an uncaught exception or a
failed load; every link between the pages reaches an existing file and
anchor; the host and recipe pages are there and the multi page shows the
socketaction loop; the search box finds setopt_url and
CURLE_OPERATION_TIMEDOUT, and a recipe for the common tasks ("json",
"parallel", "upload file", ...); no request leaves the help folder. A screenshot of index.html is written to
SCREENSHOT. The browser is driven over the DevTools protocol on a pipe
(--remote-debugging-pipe), so no driver, port or network is needed.

Exits 77 (skipped) only when no Chromium is installed.
"""
import base64
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

DEADLINE_SECONDS = 40
SKIP = 77
BROWSERS = ("chromium", "chromium-browser")


class Failure(Exception):
    pass


class Browser:
    """One Chromium process and one page, spoken to over fds 3 and 4."""

    def __init__(self, executable, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def child_fds():
            # Copies first: a pipe that already is fd 3 or 4 keeps its
            # close-on-exec flag through dup2 onto itself.
            read_copy, write_copy = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(read_copy, 3)
            os.dup2(write_copy, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-extensions", "--disable-default-apps", "--no-default-browser-check",
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
                 "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1280,900",
                 "--allow-file-access-from-files", "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")  # Chromium refuses to sandbox as root
        self.log = open(os.path.join(profile, "chromium.log"), "wb")
        self.process = subprocess.Popen([executable] + flags, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log, preexec_fn=child_fds, close_fds=False,
                                        start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.send("Browser.close", session=False, wait=False)
        except OSError:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        # Renderer and helper processes of this browser share its group.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.log.close()

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("the browser did not answer in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise Failure("the browser closed its pipe (see chromium.log)")
                self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def send(self, method, params=None, session=True, wait=True, timeout=10):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        if not wait:
            return None
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_for(self, method, timeout=10):
        deadline = time.monotonic() + timeout
        for i, event in enumerate(self.events):
            if event["method"] == method:
                return self.events.pop(i)
        while True:
            event = self._read_message(deadline)
            if event.get("method") == method:
                return event
            if "method" in event:
                self.events.append(event)

    def open_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.send(domain + ".enable")

    def navigate(self, url):
        self.events = [e for e in self.events if e["method"] != "Page.loadEventFired"]
        self.send("Page.navigate", {"url": url})
        self.wait_for("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise Failure("evaluating %r: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def take_problems(self):
        """Console errors, exceptions, failed loads and requests seen so far."""
        problems, requests = [], []
        keep = []
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                problems.append("exception: " + params["exceptionDetails"].get("text", "") + " " +
                                str(params["exceptionDetails"].get("exception", {}).get("description", "")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert", "warning"):
                problems.append("console %s: %s" % (params["type"], [a.get("value", a.get("description"))
                                                                   for a in params.get("args", [])]))
            elif method == "Log.entryAdded" and params["entry"].get("level") in ("error", "warning"):
                problems.append("log: " + params["entry"].get("text", "") + " " + params["entry"].get("url", ""))
            elif method == "Network.loadingFailed":
                problems.append("load failed: %s" % params.get("errorText"))
            elif method == "Network.requestWillBeSent":
                requests.append(params["request"]["url"])
            else:
                keep.append(event)
        self.events = keep
        return problems, requests


def browser_log(profile):
    try:
        with open(os.path.join(profile, "chromium.log"), "rb") as log:
            return log.read()[-3000:].decode("utf-8", "replace")
    except OSError:
        return ""


def page_files(help_dir):
    return sorted(name for name in os.listdir(help_dir) if name.endswith(".html"))


LINKS_JS = """(() => ({
  ids: Array.from(document.querySelectorAll('[id]')).map(e => e.id),
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  title: document.title
}))()"""


def search_js(query):
    # Types the query the way a user does (an input event per change) and
    # returns the result links.
    return """(() => {
  const box = document.getElementById('search');
  box.focus();
  box.value = %s;
  box.dispatchEvent(new Event('input', {bubbles: true}));
  const list = document.getElementById('search-results');
  return {open: list.className === 'open' && getComputedStyle(list).display !== 'none',
          results: Array.from(list.querySelectorAll('a')).map(a => [a.textContent, a.href])};
})()""" % json.dumps(query)


def check(help_dir, screenshot):
    base = "file://" + urllib.parse.quote(os.path.abspath(help_dir)) + "/"
    pages = page_files(help_dir)
    if "index.html" not in pages:
        raise Failure("no index.html in " + help_dir)
    failures = []
    profile = tempfile.mkdtemp(prefix="quib-help-browser-")
    browser = None
    try:
        executable = next(shutil.which(b) for b in BROWSERS if shutil.which(b))
        browser = Browser(executable, profile)
        browser.open_page()
        anchors, links = {}, []
        for page in pages:
            browser.navigate(base + page)
            seen = browser.evaluate(LINKS_JS)
            problems, requests = browser.take_problems()
            failures += ["%s: %s" % (page, p) for p in problems]
            failures += ["%s: request outside the help file: %s" % (page, r)
                         for r in requests if not r.startswith(base)]
            anchors[page] = set(seen["ids"])
            links += [(page, link) for link in seen["links"]]
            if not seen["title"]:
                failures.append("%s: no title" % page)

        checked = 0
        for page, link in links:
            if not link.startswith(base):
                failures.append("%s: link leaves the help file: %s" % (page, link))
                continue
            target, _, fragment = link[len(base):].partition("#")
            target = urllib.parse.unquote(target.split("?")[0]) or page
            if not os.path.isfile(os.path.join(help_dir, target)):
                failures.append("%s: link to a missing file: %s" % (page, link))
            elif fragment and fragment not in anchors.get(target, set()):
                failures.append("%s: link to a missing anchor: %s" % (page, link))
            checked += 1
        if checked < 100:
            failures.append("only %d internal links found" % checked)

        browser.navigate(base + "index.html")
        expected = {"setopt_url": "easy.html#setopt_url",
                    "CURLE_OPERATION_TIMEDOUT": "constants.html#CURLE_OPERATION_TIMEDOUT"}
        for query, want in expected.items():
            found = browser.evaluate(search_js(query))
            first = found["results"][0] if found["results"] else None
            if not found["open"] or first is None or first[0] != query or not first[1].endswith(want):
                failures.append("searching %s: first result %s, wanted %s" % (query, first, want))
            # Following the result lands on the entry.
            if first is not None:
                browser.navigate(first[1])
                if browser.evaluate("location.hash") != "#" + query or \
                        not browser.evaluate("!!document.getElementById(%s)" % json.dumps(query)):
                    failures.append("the result for %s does not land on its entry" % query)
                browser.navigate(base + "index.html")
        # The common tasks find their recipe among the first results.
        for query in ("json", "parallel", "upload", "upload file", "cookie", "progress"):
            found = browser.evaluate(search_js(query))
            recipes = [r for r in found["results"][:8] if "recipes.html#recipe-" in r[1]]
            if not found["open"] or not recipes:
                failures.append("searching %r finds no recipe among %s" % (query, found["results"][:8]))
            else:
                browser.navigate(recipes[0][1])
                fragment = browser.evaluate("location.hash").lstrip("#")
                if not browser.evaluate("!!document.getElementById(%s)" % json.dumps(fragment)):
                    failures.append("the recipe found for %r does not land on it" % query)
                browser.navigate(base + "index.html")
        problems, _ = browser.take_problems()
        failures += ["search: " + p for p in problems]

        # The pages a reader looks for, and the loop on the multi page.
        for page in ("host.html", "recipes.html", "deviations.html"):
            if page not in pages:
                failures.append("no %s in the help file" % page)
        browser.navigate(base + "multi.html")
        loop = browser.evaluate("(() => { const e = document.getElementById('socketaction');"
                                " return e ? e.innerText : ''; })()")
        for part in ("setopt_socketfunction", "vorlaine.poll(", "socketaction(socket, events)", "inforead"):
            if part not in loop:
                failures.append("the multi page's socketaction entry lacks %r" % part)
        browser.navigate(base + "host.html")
        if not browser.evaluate("!!document.getElementById('poll') && !!document.getElementById('download')"):
            failures.append("the host page has no entries for vorlaine.poll and vorlaine.download")
        problems, _ = browser.take_problems()
        failures += ["pages: " + p for p in problems]

        browser.navigate(base + "index.html")
        shot = browser.send("Page.captureScreenshot", {"format": "png"})
        with open(screenshot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        print("browser_test: %d pages, %d internal links, screenshot %s" % (len(pages), checked, screenshot))
    except OSError as error:
        raise Failure("talking to the browser: %s\n%s" % (error, browser_log(profile)))
    finally:
        if browser is not None:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    return failures


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if not any(shutil.which(b) for b in BROWSERS):
        print("SKIPPED: Chromium is not installed (scripts/setup.sh installs Debian's chromium)")
        return SKIP
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Failure("over %d s" % DEADLINE_SECONDS)))
    signal.alarm(DEADLINE_SECONDS)
    try:
        failures = check(sys.argv[1], sys.argv[2])
    except Failure as failure:
        failures = [str(failure)]
    for failure in failures:
        print("browser_test: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
