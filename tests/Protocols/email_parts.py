#!/usr/bin/env python3
"""Prints the leaf parts of stored messages as the reference parser sees them.

For each file named on the command line a line "=", then one line per part
that is not a multipart container, in reading order, without looking inside
message/* parts:
    content type <TAB> file name or "-" <TAB> decoded content in hex
"""
import email
import email.policy
import sys


def leaves(part):
    if part.is_multipart() and not part.get_content_maintype() == "message":
        for sub in part.get_payload():
            yield from leaves(sub)
    else:
        yield part


def main():
    for path in sys.argv[1:]:
        print("=")
        # From bytes, not from the file: reading a file object would turn
        # CR LF into LF before the parser sees it.
        with open(path, "rb") as f:
            show(email.message_from_bytes(f.read(), policy=email.policy.default))


def show(msg):
    for part in leaves(msg):
        if part.get_content_maintype() == "message":
            content = b""
        else:
            content = part.get_payload(decode=True) or b""
        name = part.get_filename() or "-"
        print(f"{part.get_content_type()}\t{name}\t{content.hex()}")


if __name__ == "__main__":
    main()
