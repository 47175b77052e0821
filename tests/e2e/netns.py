"""Network namespaces of the tests' own, made with ip(8).

Every step of the set-up is checked: where this machine refuses one (making a
namespace and entering it need CAP_SYS_ADMIN, bringing a link up or adding a
veth pair CAP_NET_ADMIN; a container may allow the first and not the second),
what was made is removed again and the test is skipped, naming the command
and ip's own message.
"""

import shutil
import subprocess
import unittest


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30)


def create(name, add_cleanup, *steps):
    """Adds namespace name with its loopback up, runs steps (each the
    arguments of one ip command, such as a veth pair into it) and proves that
    `ip netns exec` enters it. Once all went through, add_cleanup (a test's
    addCleanup or addClassCleanup) is given its deletion, which also removes a
    veth pair whose peer lives there. Raises unittest.SkipTest where any step
    is refused, after deleting the namespace."""
    if shutil.which("ip") is None:
        raise unittest.SkipTest("needs ip (iproute2) for a network namespace")

    def step(*args):
        out = run("ip", *args)
        if out.returncode == 0:
            return None
        return ("needs CAP_SYS_ADMIN and CAP_NET_ADMIN to set up a network namespace: "
                "`ip %s` failed: %s" % (" ".join(args), (out.stderr or out.stdout).strip()))

    refused = step("netns", "add", name)
    if refused:
        raise unittest.SkipTest(refused)
    for args in (("-n", name, "link", "set", "lo", "up"), *steps,
                 ("netns", "exec", name, "true")):
        refused = step(*args)
        if refused:
            run("ip", "netns", "del", name)
            raise unittest.SkipTest(refused)
    add_cleanup(run, "ip", "netns", "del", name)
