#!/usr/bin/env python3
"""The page as start-up assembles it (the build's template with its site address, the
emblem and the build's font inlined), with the bindings answered at once by a script in
the page itself, for the windows the benchmarks set beside the app that have no native
side: Chromium (which draws the star field in the page) and the empty window (whose
window layer draws it under the page, as the program's does).

    bench/stub_page.py BUILD_DIR off|on OUT_FILE [TEMPLATE]

TEMPLATE, another page template to assemble in the same way (to try a change to the page
without building the program), defaults to the one the build configured.

The replies are the app's own in the benchmarks' empty network namespace: nothing
missing, the tunnel up or not, no exits (the service cannot be reached), an empty
companion. The stubs sit before the page's script, so its first line finds them.
"""
import base64
import json
import pathlib
import sys

build, state, out = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
root = pathlib.Path(__file__).resolve().parent.parent

template = pathlib.Path(sys.argv[4]) if len(sys.argv) > 4 else build / "app" / "page" / "page.html"
html = template.read_text(encoding="utf-8").replace("@QY_SITE_URL@", "https://quillory.example/")
font = build / "app" / "page" / "EBGaramond12-Regular-subset.ttf"
if not font.exists():
    font = pathlib.Path("/usr/share/fonts/truetype/ebgaramond/EBGaramond12-Regular.ttf")
for placeholder, asset in (("{{PSI}}", root / "app" / "page" / "emblem.png"), ("{{FONT}}", font)):
    html = html.replace(placeholder, base64.b64encode(asset.read_bytes()).decode("ascii"), 1)

replies = {
    "qy_state": {"blocksOutside": False, "builtIn": False, "missing": "", "missingLink": "",
                 "signedIn": False, "strict": False, "up": state == "on"},
    "qy_exits": {"error": "our server could not be reached", "ok": False},
    "qy_companion_state": {"notes": 0, "ok": True, "reminders": 0},
}
stubs = ("<script>\"use strict\";(() => { const r = %s;\n"
         "for (const n of ['qy_state','qy_connect','qy_disconnect','qy_walk_away','qy_exits','qy_choose',"
         "'qy_strict','qy_check','qy_sign_in','qy_companion','qy_companion_state','qy_companion_forget',"
         "'qy_ask','qy_settle','qy_open','qy_renew'])\n"
         "  window[n] = () => Promise.resolve(n in r ? JSON.parse(JSON.stringify(r[n])) : {ok: true});\n"
         "})();</script>\n") % json.dumps(replies)
at = html.index("<script>")
out.write_text(html[:at] + stubs + html[at:], encoding="utf-8")
