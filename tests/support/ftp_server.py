#!/usr/bin/python3
"""FTP server for tests (pyftpdlib): 127.0.0.1 on a free port, printed as "PORT <n>" when ready.

--root DIR --user U --password P    one account whose home is DIR (full rights)
--cert FILE --key FILE              offer explicit TLS (AUTH TLS, PROT P); clear text stays allowed
--log FILE                          every command line received, one per line
--slow NAME                         wait 2 s before sending the file NAME
--proxy-target HOST                 also act as an FTP proxy for HOST: accepts a login of
                                    --proxy-user/--proxy-password, "SITE HOST" and "OPEN HOST",
                                    and logins written "user@HOST" (the part from the first "@" on is
                                    dropped from USER and PASS), then serves the files itself
"""
import argparse
import logging
import os
import signal
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log")
    p.add_argument("--slow")
    p.add_argument("--proxy-target")
    p.add_argument("--proxy-user")
    p.add_argument("--proxy-password")
    a = p.parse_args()
    logging.basicConfig(level=logging.DEBUG if os.environ.get("NYRVO_FTP_DEBUG") else logging.CRITICAL)

    base = FTPHandler
    dtp = None
    if a.cert:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
        base = TLS_FTPHandler

        class dtp(TLS_DTPHandler):
            # libcurl starts the data channel's TLS handshake before it sends the transfer command;
            # pyftpdlib would drop a data connection that speaks before the command came.
            def readable(self):
                if getattr(self, "_ssl_accepting", False) or self._ssl_want_read:
                    return True
                if not self.receive and not self._initialized:
                    return False
                return self.receive

    log_lock = threading.Lock()

    class Handler(base):
        def pre_process_command(self, line, cmd, arg):
            if a.log:
                with log_lock, open(a.log, "a") as f:
                    f.write(line + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_RETR(self, file):
            if a.slow and os.path.basename(file) == a.slow:
                time.sleep(2)
            return super().ftp_RETR(file)

    if a.proxy_target:
        target = a.proxy_target.upper()
        Handler.proto_cmds = dict(Handler.proto_cmds)
        for name in ("SITE " + target, "OPEN"):
            Handler.proto_cmds[name] = dict(perm=None, auth=False, arg=None, help="Syntax: proxy target")

        def choose_target(self, arg=""):
            self.respond("200 Target %s chosen." % a.proxy_target)

        setattr(Handler, "ftp_SITE_" + target, choose_target)
        Handler.ftp_OPEN = choose_target
        base_user, base_pass = Handler.ftp_USER, Handler.ftp_PASS
        Handler.ftp_USER = lambda self, line: base_user(self, line.split("@")[0])
        Handler.ftp_PASS = lambda self, line: base_pass(self, line.split("@")[0])

    if a.cert:
        Handler.certfile = a.cert
        Handler.keyfile = a.key
        Handler.tls_control_required = False
        Handler.tls_data_required = False
        Handler.dtp_handler = dtp

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    if a.proxy_user:
        auth.add_user(a.proxy_user, a.proxy_password, a.root, perm="elr")
    Handler.authorizer = auth
    Handler.timeout = 60
    Handler.auth_failed_timeout = 0.1  # failed logins are part of the tests
    Handler.banner = "test server ready"

    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.address[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
