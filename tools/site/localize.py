"""Makes a built pkgdown site load nothing from outside itself.

    python3 localize.py SITE NODE_MODULES

The site template points its scripts, styles and fonts at public CDNs (and,
as Debian builds it, MathJax at a file:// path that a served page may not
load). This copies those assets, installed from the npm registry with this
folder's package.json, into SITE/deps/local, adds toc.js in place of the
table-of-contents script, and rewrites every page to load them from there.
A script or stylesheet that still points outside the site afterwards is an
error, so that a new template cannot slip one back in unnoticed.
"""
import os
import re
import shutil
import sys

site, modules = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
local = os.path.join(site, "deps", "local")

# Where each asset comes from (relative to NODE_MODULES, or to this folder
# for toc.js) and where it goes (relative to deps/local).
files = {
    "headroom.js/dist/headroom.min.js": "headroom/headroom.min.js",
    "headroom.js/dist/jQuery.headroom.min.js": "headroom/jQuery.headroom.min.js",
    "clipboard/dist/clipboard.min.js": "clipboard/clipboard.min.js",
    "fuse.js/dist/fuse.js": "fuse/fuse.js",
    "autocomplete.js/dist/autocomplete.jquery.min.js": "autocomplete/autocomplete.jquery.min.js",
    "mark.js/dist/mark.min.js": "mark/mark.min.js",
    "@fortawesome/fontawesome-free/css/all.min.css": "fontawesome/css/all.min.css",
    "@fortawesome/fontawesome-free/css/v4-shims.min.css": "fontawesome/css/v4-shims.min.css",
}
trees = {"@fortawesome/fontawesome-free/webfonts": "fontawesome/webfonts"}

# The template's URLs, matched by path alone, and their local copies.
urls = [
    (r"[^\"']*/font-awesome/[^/\"']+/css/all\.min\.css", "fontawesome/css/all.min.css"),
    (r"[^\"']*/font-awesome/[^/\"']+/css/v4-shims\.min\.css", "fontawesome/css/v4-shims.min.css"),
    (r"[^\"']*/bootstrap-toc[^/\"']*/dist/bootstrap-toc\.min\.js", "toc.js"),
    (r"[^\"']*/headroom/[^/\"']+/headroom\.min\.js", "headroom/headroom.min.js"),
    (r"[^\"']*/headroom/[^/\"']+/jQuery\.headroom\.min\.js", "headroom/jQuery.headroom.min.js"),
    (r"[^\"']*/clipboard\.js/[^/\"']+/clipboard\.min\.js", "clipboard/clipboard.min.js"),
    (r"[^\"']*/fuse\.js/[^/\"']+/fuse(\.min)?\.js", "fuse/fuse.js"),
    (r"[^\"']*/autocomplete\.js/[^/\"']+/autocomplete\.jquery\.min\.js",
     "autocomplete/autocomplete.jquery.min.js"),
    (r"[^\"']*/mark\.js/[^/\"']+/mark\.min\.js", "mark/mark.min.js"),
    (r"[^\"']*/mathjax/([^/\"']+/)?MathJax\.js", "mathjax/MathJax.js"),
    (r"[^\"']*/mathjax/([^/\"']+/)?config/TeX-AMS-MML_HTMLorMML\.js",
     "mathjax/config/TeX-AMS-MML_HTMLorMML.js"),
]


def copy_assets():
    for source, target in files.items():
        os.makedirs(os.path.dirname(os.path.join(local, target)), exist_ok=True)
        shutil.copyfile(os.path.join(modules, source), os.path.join(local, target))
    for source, target in trees.items():
        shutil.copytree(os.path.join(modules, source), os.path.join(local, target),
                        dirs_exist_ok=True)
    shutil.copyfile(os.path.join(here, "toc.js"), os.path.join(local, "toc.js"))
    # MathJax 2 with the TeX input and the HTML-CSS and CommonHTML outputs,
    # in the TeX fonts only: the rest of the package is not needed.
    mathjax = os.path.join(modules, "mathjax")

    def skip(folder, names):
        rel = os.path.relpath(folder, mathjax).replace(os.sep, "/")
        dropped = {"unpacked", "test", "docs"} if rel == "." else set()
        if rel == "jax/output":
            dropped |= {"SVG"}
        if rel in ("fonts/HTML-CSS", "jax/output/HTML-CSS/fonts"):
            dropped |= {n for n in names if n != "TeX"}
        if rel == "fonts/HTML-CSS/TeX":
            dropped |= {n for n in names if n not in ("woff", "otf")}
        if rel == "config":
            dropped |= {n for n in names if n not in ("TeX-AMS-MML_HTMLorMML.js", "local")}
        return dropped

    shutil.copytree(mathjax, os.path.join(local, "mathjax"), ignore=skip, dirs_exist_ok=True)


tag = re.compile(r"<(script|link)\b[^>]*>", re.I)
ie_comment = re.compile(r"<!--\[if [^\]]*\]>.*?<!\[endif\]-->", re.S)


def rewrite(path):
    depth = os.path.relpath(path, site).count(os.sep)
    prefix = "../" * depth + "deps/local/"
    with open(path, encoding="utf-8") as f:
        html = f.read()
    html = ie_comment.sub("", html)

    def local_tag(match):
        text = match.group(0)
        for pattern, target in urls:
            attribute = re.search(r'(src|href)="(%s)"' % pattern, text)
            if attribute:
                text = text.replace(attribute.group(2), prefix + target)
                text = re.sub(r'\s(integrity|crossorigin)="[^"]*"', "", text)
                break
        return text

    html = tag.sub(local_tag, html)
    outside = [m.group(0) for m in tag.finditer(html)
               if re.search(r'(src|href)="(https?:|file:|//)', m.group(0))
               and not re.search(r'rel="(canonical|alternate)"', m.group(0))]
    with open(path, "w", encoding="utf-8") as f:
        f.write(html)
    return outside


copy_assets()
problems = []
for folder, _, names in os.walk(site):
    if os.path.abspath(folder).startswith(os.path.abspath(local)):
        continue
    for name in names:
        if name.endswith(".html"):
            path = os.path.join(folder, name)
            problems += ["%s: %s" % (os.path.relpath(path, site), t) for t in rewrite(path)]
if problems:
    print("scripts or styles that still load from outside the site:")
    print("\n".join(problems))
    sys.exit(1)
print("site localized: every script, style and font is served from the site")
