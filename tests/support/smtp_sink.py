"""A mail sink for tests and local runs, as a handler for aiosmtpd:

    PYTHONPATH=tests/support python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c smtp_sink.Sink FOLDER

Each message accepted is written to FOLDER as NNNNNN.eml (written under another name first and
then renamed, so a reader never sees half a file):

    MAIL FROM:<sender>
    RCPT TO:<recipient>        one line per recipient
    (empty line)
    the message as received, after the end-of-data dot and the dot-stuffing were removed

Refusals on demand: FOLDER/control holds lines "STAGE COUNT REPLY", STAGE being "rcpt" or
"data", COUNT how many more commands of that stage get REPLY instead of being accepted (-1: all
of them), REPLY a whole SMTP reply such as "451 4.3.0 Try again later". The file is read at each
command and rewritten with the counts that are left; the test writes it by renaming a new file
over it. A line "delay COUNT MS" holds the next COUNT messages MS milliseconds before the
server answers their end of DATA.
"""

import asyncio
import os


class Sink:
    def __init__(self, folder):
        self.folder = folder

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("smtp_sink.Sink takes one argument: the folder for received mail")
        os.makedirs(args[0], exist_ok=True)
        return cls(args[0])

    def _refusal(self, stage):
        path = os.path.join(self.folder, "control")
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        reply = None
        kept = []
        for line in lines:
            parts = line.split(" ", 2)
            if len(parts) != 3:
                continue
            st, count, text = parts[0], int(parts[1]), parts[2]
            if reply is None and st == stage and count != 0:
                reply = text
                if count > 0:
                    count -= 1
            kept.append(f"{st} {count} {text}")
        if reply is not None:
            tmp = path + ".sink"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write("\n".join(kept) + "\n")
            os.replace(tmp, path)
        return reply

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self._refusal("rcpt")
        if reply is not None:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        delay = self._refusal("delay")
        if delay is not None:
            await asyncio.sleep(int(delay) / 1000)
        reply = self._refusal("data")
        if reply is not None:
            return reply
        n = 1 + sum(1 for name in os.listdir(self.folder) if name.endswith(".eml"))
        path = os.path.join(self.folder, f"{n:06d}.eml")
        head = f"MAIL FROM:<{envelope.mail_from}>\r\n"
        head += "".join(f"RCPT TO:<{r}>\r\n" for r in envelope.rcpt_tos)
        head += "\r\n"
        content = envelope.original_content
        if isinstance(content, str):
            content = content.encode("utf-8", "surrogateescape")
        tmp = path + ".part"
        with open(tmp, "wb") as f:
            f.write(head.encode("utf-8", "surrogateescape") + content)
        os.replace(tmp, path)
        return "250 OK"
