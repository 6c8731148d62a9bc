"""The upper module's notify socket is missing (not yet bound, or left
behind by a module that died): every text sent meanwhile is lost - nothing is
queued - but the daemon and the monitor keep working, and the texts sent
once the socket is back reach it."""

import os
import socket

from conftest import NOTIFY_SOCK, NotifyListener
from dongle import dongle  # noqa: F401  (fixture)
from faultfix import kill_daemon, restarted, wait_until
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


def test_texts_to_a_missing_upper_module_are_lost_and_nothing_stops(rig):
    rig.start()
    c = rig.celld
    path = c.path(NOTIFY_SOCK)
    c.notify.close()
    os.unlink(path)
    daemon = c.daemon_pid()
    # No socket: the link comes up all the same.
    c.run("dial", "-s")
    assert wait_until(lambda: c.out("status") == "CONNECTTED", 40), rig.log()
    # A socket file nobody reads (the module died): the same.
    dead = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    dead.bind(str(path))
    dead.close()
    c.run("undial", "-s")
    assert rig.wait(lambda: not rig.pppd_pids(), 20), rig.log()
    assert wait_until(lambda: c.out("status") != "CONNECTTED", 10)
    # The monitor too: the daemon it restarts cannot tell "getconns".
    mark, old = kill_daemon(c)
    assert restarted(c, old)
    assert c.daemon_pid() != daemon
    # The module is back: the next texts reach it.
    os.unlink(path)
    c.notify = NotifyListener(path)
    rig.load_record()
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    assert c.notify.texts == [LINKUP]
