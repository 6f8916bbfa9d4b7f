# pyftpdlib as the FTP server of the fetch tool's tests, bent as MODE says:
#   plain       as it comes (anonymous, the files of DIR)
#   pasv501     PASV and EPSV refused with 501: the client must go active
#   elsewhere   the 227 reply names 10.53.0.3; the listener stays on ADDR
#   426         426 instead of 226 after the data
#   no226       the control connection closes instead of 226
#   longreply   a 331 of many continuation lines, past 8 KiB
#   550list     RETR of a directory answered 550 (as for a listing)
# Usage: pyftpd_server.py ADDR PORT MODE DIR
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

addr, port, mode, root = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


class Bent(FTPHandler):
    def respond(self, resp, logfun=None):
        print("reply", resp[:60], flush=True)
        if mode == "elsewhere" and resp.startswith("227"):
            head, _, tail = resp.partition("(")
            nums = tail.rstrip(").").split(",")
            resp = head + "(10,53,0,3," + nums[4] + "," + nums[5] + ")."
        if mode == "426" and resp.startswith("226"):
            resp = "426 Connection closed; transfer aborted."
        if mode == "no226" and resp.startswith("226"):
            self.close()
            return
        if mode == "longreply" and resp.startswith("331"):
            for i in range(200):
                FTPHandler.respond(self, "331-" + "continuation line %03d " % i + "x" * 40)
        if logfun is None:
            FTPHandler.respond(self, resp)
        else:
            FTPHandler.respond(self, resp, logfun)

    def ftp_PASV(self, line):
        if mode == "pasv501":
            self.respond("501 No passive mode here.")
            return
        FTPHandler.ftp_PASV(self, line)

    def ftp_EPSV(self, line):
        if mode == "pasv501":
            self.respond("501 No passive mode here.")
            return
        FTPHandler.ftp_EPSV(self, line)


auth = DummyAuthorizer()
auth.add_anonymous(root)
auth.add_user("joe", "pw4joe", root)
Bent.authorizer = auth
Bent.permit_foreign_addresses = True
server = FTPServer((addr, port), Bent)
print("ready", flush=True)
server.serve_forever()
