#!/usr/bin/python3
"""Prints the MIME tree of a mail file, one tab-separated line per item, texts as hex:

HEADER  name  hex(raw value)  hex(value unfolded, RFC 2047 words decoded)      (top-level headers)
PART    index  depth  content-type  charset|-  transfer-encoding|-  hex(file name)|-  hex(decoded body)|-
DEFECTS count
"""
import email
import email.header
import re
import sys


def hx(text):
    if text is None:
        return "-"
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    return text.hex() or "-"


def walk(part, depth, out):
    out.append(part)
    part._nyrvo_depth = depth
    if part.is_multipart():
        for sub in part.get_payload():
            walk(sub, depth + 1, out)


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_bytes(f.read())
    for name, value in msg.items():
        unfolded = re.sub(r"\r?\n(?=[ \t])", "", value)
        decoded = str(email.header.make_header(email.header.decode_header(unfolded)))
        print("HEADER\t%s\t%s\t%s" % (name, hx(value), hx(decoded)))
    parts = []
    walk(msg, 0, parts)
    defects = 0
    for i, part in enumerate(parts):
        defects += len(part.defects)
        body = None if part.is_multipart() else part.get_payload(decode=True)
        print("PART\t%d\t%d\t%s\t%s\t%s\t%s\t%s" % (
            i, part._nyrvo_depth, part.get_content_type(), part.get_content_charset() or "-",
            part.get("Content-Transfer-Encoding", "-").strip().lower(), hx(part.get_filename()),
            "-" if body is None else (body.hex() or "-")))
    print("DEFECTS\t%d" % defects)


if __name__ == "__main__":
    main()
