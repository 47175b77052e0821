#!/usr/bin/env python3
"""Talks to the test API server's control interface from inside the container.

    apictl.py PORT requests               the recorded requests as JSON
    apictl.py PORT stats                  {"connections": n, "requests": n}
    apictl.py PORT script PATH RESPONSES  RESPONSES: a JSON list of responses
"""

import json
import sys
import urllib.request


def call(port, method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%s/_ctl/%s" % (port, path),
                                 data=body, method=method)
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.read()


def main(argv):
    port, what = argv[1], argv[2]
    if what in ("requests", "stats"):
        sys.stdout.write(call(port, "GET", what).decode())
    elif what == "script":
        body = json.dumps({"path": argv[3], "responses": json.loads(argv[4])}).encode()
        call(port, "POST", "script", body)
    else:
        sys.exit("unknown command: " + what)


if __name__ == "__main__":
    main(sys.argv)
