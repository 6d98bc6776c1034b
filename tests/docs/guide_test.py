#!/usr/bin/env python3
"""The technician's guide with pictures as a browser shows it.

    guide_test.py GUIDE.html [--screenshots FOLDER]

The page must name nothing outside itself (every image a data: URI, links only to its own
sections, no script, style sheet or frame to load), and headless Chromium, at a desktop's
width and a phone's, must decode every image, lay the page out without a sideways scroll
and ask for nothing but the page itself. Chromium runs with a dead proxy on 127.0.0.1 and
no name resolution, so nothing it might ask for can leave the machine; its network log
shows what it asked for.
"""
import argparse
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

WIDTHS = (1280, 360)
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# Run in the test's copy of the page when it has loaded: what the page's images and layout
# came to, written into the page for --dump-dom to print.
PROBE = """<script>
window.addEventListener("load", function () {
  var images = Array.prototype.map.call(document.images, function (img) {
    return {alt: img.alt.slice(0, 40), complete: img.complete, width: img.naturalWidth};
  });
  var result = {images: images, svgs: document.querySelectorAll("svg").length,
                scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth,
                wide: Array.prototype.filter.call(document.body.querySelectorAll("*"), function (e) {
                  return e.getBoundingClientRect().right > window.innerWidth + 1;
                }).map(function (e) { return e.tagName + " " + (e.textContent || "").trim().slice(0, 30); }).slice(0, 5),
                fetched: performance.getEntriesByType("resource").map(function (e) { return e.name; })};
  parent.postMessage(JSON.stringify(result), "*");
});
</script>"""
# The page in a frame of the width under test (a headless window is never narrower than
# 500 px), the probe's result written out where --dump-dom prints it.
HOST = """<!DOCTYPE html><html><body style="margin:0">
<iframe src="%s" style="border:0;width:%dpx;height:900px"></iframe>
<script>
window.addEventListener("message", function (e) {
  var out = document.createElement("pre");
  out.id = "korv-probe";
  out.textContent = e.data;
  document.body.appendChild(out);
});
</script></body></html>"""


class Refs(html.parser.HTMLParser):
    """Every element and every attribute value that could make a browser fetch."""

    def __init__(self):
        super().__init__()
        self.bad = []
        self.images = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "link", "iframe", "frame", "object", "embed", "audio", "video", "source", "base"):
            self.bad.append("<%s>" % tag)
        for name, value in attrs:
            value = value or ""
            if name in ("src", "srcset", "poster", "data", "action", "formaction", "background"):
                if tag == "img" and name == "src" and value.startswith("data:image/"):
                    self.images += 1
                else:
                    self.bad.append('%s %s="%.60s"' % (tag, name, value))
            elif name in ("href", "xlink:href") and not value.startswith("#"):
                self.bad.append('%s %s="%.60s"' % (tag, name, value))
            elif name == "style" and "url(" in value:
                self.bad.append('%s style="%.60s"' % (tag, value))
            elif name == "http-equiv" and value.lower() == "refresh":
                self.bad.append("a refresh")


def static_check(page):
    refs = Refs()
    refs.feed(page)
    # CSS in the style element: no url() but data:, no @import.
    for css in re.findall(r"<style[^>]*>(.*?)</style>", page, re.S):
        for url in re.findall(r"url\(\s*['\"]?([^)'\"]*)", css):
            if not url.startswith("data:"):
                refs.bad.append("url(%s)" % url)
        if "@import" in css:
            refs.bad.append("@import")
    return refs


def requested_urls(net_log):
    """Every URL the page asked for, as the network log shows it: the browser's own
    requests (its updater, its accounts) have no origin, the page's have its origin."""
    with open(net_log, encoding="utf-8", errors="replace") as f:
        text = f.read().rstrip()
    try:
        log = json.loads(text)
    except ValueError:
        # A log cut at the exit lacks its closing brackets.
        log = json.loads(text.rstrip(",") + "]}")
    start = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
    return {e["params"]["url"] for e in log["events"]
            if e["type"] == start and "url" in e.get("params", {}) and e["params"].get("initiator") != "not an origin"}


def load(page_path, width, work, screenshot=None):
    """The probe's result and the URLs requested, for the page at `width`."""
    host = os.path.join(work, "host-%d.html" % width)
    with open(host, "w", encoding="utf-8") as f:
        f.write(HOST % (os.path.basename(page_path), width))
    profile = tempfile.mkdtemp(dir=work)
    net_log = os.path.join(work, "net-%d.json" % width)
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-default-apps", "--disable-extensions", "--user-data-dir=" + profile,
               "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
               "--log-net-log=" + net_log, "--window-size=%d,900" % max(width, 500), "--hide-scrollbars",
               "--virtual-time-budget=5000"]
    if screenshot:
        subprocess.run(command + ["--screenshot=" + screenshot, "file://" + host],
                       capture_output=True, timeout=120)
    result = subprocess.run(command + ["--dump-dom", "file://" + host], capture_output=True, text=True,
                            timeout=120)
    found = re.search(r'<pre id="korv-probe">(.*?)</pre>', result.stdout, re.S)
    if not found:
        raise AssertionError("Chromium showed no result at %d px (status %d): %s"
                             % (width, result.returncode, result.stderr[-800:]))
    probe = json.loads(found.group(1).replace("&quot;", '"').replace("&lt;", "<").replace("&gt;", ">")
                       .replace("&amp;", "&"))
    return probe, requested_urls(net_log) if os.path.exists(net_log) else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("guide")
    parser.add_argument("--screenshots", help="a folder for a screenshot at each width")
    args = parser.parse_args()
    failures = []
    with open(args.guide, encoding="utf-8") as f:
        page = f.read()

    refs = static_check(page)
    if refs.bad:
        failures.append("the page names what a browser would fetch: %s" % refs.bad)
    if refs.images < 10:
        failures.append("the page holds %d images, fewer than its screens" % refs.images)

    if not CHROMIUM:
        failures.append("chromium is not installed (scripts/lib/deps.sh: korv_need_docs)")
    else:
        with tempfile.TemporaryDirectory(prefix="korv-guide-") as work:
            # The copy the probe runs in: the page's own policy forbids scripts.
            copy = os.path.join(work, "guide.html")
            probed = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", page)
            with open(copy, "w", encoding="utf-8") as f:
                f.write(probed.replace("</body>", PROBE + "</body>"))
            for width in WIDTHS:
                shot = os.path.join(args.screenshots, "guide-%d.png" % width) if args.screenshots else None
                probe, urls = load(copy, width, work, shot)
                broken = [i["alt"] for i in probe["images"] if not i["complete"] or i["width"] <= 0]
                if len(probe["images"]) != refs.images or broken:
                    failures.append("%d px: images that did not decode: %s" % (width, broken))
                if probe["svgs"] < 1:
                    failures.append("%d px: no drawing of the cabling" % width)
                if probe["scrollWidth"] > probe["innerWidth"]:
                    failures.append("%d px: the page is %d px wide, wider than the window: %s"
                                    % (width, probe["scrollWidth"], probe["wide"]))
                if probe["fetched"]:
                    failures.append("%d px: the page fetched %s" % (width, probe["fetched"]))
                if urls is None:
                    failures.append("%d px: Chromium wrote no network log" % width)
                else:
                    outside = sorted(u for u in urls if not u.startswith(("file://", "data:")))
                    if outside:
                        failures.append("%d px: requests for %s" % (width, outside[:5]))
                print("%d px: %d images decoded, %d px wide" % (width, len(probe["images"]), probe["scrollWidth"]))
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
