"""Judges one page of the site as headless Chromium left it.

    python3 inspect_page.py PAGE DOM LOG [TEXT ...]

PAGE names the page in messages; DOM is the page's DOM after its scripts
ran (chromium --dump-dom) and LOG Chromium's log of that run. The page fails
when its DOM lacks one of the TEXTs, when it logged a JavaScript error or a
resource that did not load, when its visible text shows TeX source (maths
that was not typeset), or when its "On this page" list is empty.
"""
import re
import sys
from html.parser import HTMLParser

page, dom_file, log_file, texts = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
dom = open(dom_file, encoding="utf-8", errors="replace").read()
log = open(log_file, errors="replace").read()
faults = []

for text in texts:
    if text not in dom:
        faults.append('the page does not show "%s"' % text)

# One console message per line that names CONSOLE, up to its source.
for message, source in re.findall(r'CONSOLE[^\]]*\] "(.*?)", source: (\S*)', log, re.S):
    if re.search(r"Uncaught|Error|exception|Failed|Not allowed|Refused", message):
        faults.append("console: %s (%s)" % (message.splitlines()[0], source))


class Visible(HTMLParser):
    """The text a reader sees outside code, and the links of nav#toc."""
    hidden = {"script", "style", "noscript", "head", "code", "pre", "textarea", "annotation",
              "title", "math"}

    def __init__(self):
        super().__init__()
        self.stack = []
        self.text = []
        self.toc_depth = None
        self.toc_links = 0
        self.has_toc = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("br", "img", "meta", "link", "input", "hr", "wbr", "source"):
            return
        self.stack.append(tag)
        if tag == "nav" and attrs.get("id") == "toc":
            self.has_toc = True
            self.toc_depth = len(self.stack)
        if tag == "a" and self.toc_depth is not None and attrs.get("href", "").startswith("#"):
            self.toc_links += 1

    def handle_endtag(self, tag):
        if tag in self.stack:
            while self.stack and self.stack.pop() != tag:
                pass
        if self.toc_depth is not None and len(self.stack) < self.toc_depth:
            self.toc_depth = None

    def handle_data(self, data):
        if not any(t in self.hidden for t in self.stack):
            self.text.append(data)


parser = Visible()
parser.feed(dom)
visible = " ".join(parser.text)
tex = re.findall(r"\\[()\[\]]|\$\$|\\[A-Za-z]{2,}", visible)
if tex:
    at = visible.find(tex[0])
    snippet = " ".join(visible[max(0, at - 40):at + 60].split())
    faults.append("the page shows TeX source, %d times, first: ...%s..." % (len(tex), snippet))
if parser.has_toc and parser.toc_links == 0:
    faults.append('its "On this page" list is empty')

if faults:
    print("%s: FAILED" % page)
    for fault in faults:
        print("  " + fault)
    sys.exit(1)
print("%s: rendered, maths typeset, no console errors%s" %
      (page, ", %d entries on this page" % parser.toc_links if parser.has_toc else ""))
