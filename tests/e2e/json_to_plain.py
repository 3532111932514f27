"""Reads what `updater --json` wrote on standard output (a file) with Python's
own json module, checks its form, and prints what the plain run of the same
command prints for it, so that a test can compare the two runs line by line.

    json_to_plain.py result FILE     the result lists of the document (the last line)
    json_to_plain.py progress FILE   one "Transferring STAGE block N of M" line per
                                     block announced, "spinner STAGE" per spinner

Every line of FILE must be one JSON value; every line but the last a progress
line. A block's fractions must not go down, and a firmware block must reach
1.0 before the next is announced. Exit status 1 with the reason otherwise."""

import json
import sys


def fail(reason):
    print("json_to_plain: " + reason, file=sys.stderr)
    sys.exit(1)


def values(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        fail("output does not end with a line end")
    return [json.loads(line) for line in text.splitlines()]


def is_progress(value):
    return isinstance(value, dict) and list(value) == ["stage", "block", "blocks", "fraction"]


def device_line(d, title):
    major, minor, patch = (int(x) for x in d["version"].split("."))
    if d["link"] == "TCPIP":
        return "    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s" % (
            d["serial"], d["module"], d["router"], d["model"], major, minor, patch, d["build"],
            "[%s]" % d["address"], d["name"])
    if d["error"] is not None:
        return ("    %s  [Error (%d): Device in use. Close all other Velquire associated applications.]"
                % (d["serial"], d["error"]["code"]))
    return "    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s" % (
        d["serial"], d["module"], d["router"], d["model"], major, minor, patch, d["build"], d["name"])


def result(document):
    lines = []
    if "fingerprint" in document and document["fingerprint"] is not None:
        lines.append("[ %s ]" % " ".join(document["fingerprint"]))
    if "devices" in document:
        devices = document["devices"]
        lines.append("Discovered Devices: (%s)" % devices["transport"])
        if not devices["devices"]:
            lines.append("    No devices found.")
        elif devices["transport"] == "USB":
            lines.append("    Device    Module   Router  Model          Firmware Version (Build)    Device Name")
        else:
            lines.append("    Device    Module   Router  Model          Firmware Version (Build)   [IP address]"
                         "       Device Name")
        lines += [device_line(d, devices["transport"]) for d in devices["devices"]]
    if "builds" in document:
        builds = document["builds"]
        if not builds["builds"]:
            lines.append("No builds found for device [%s]" % builds["serial"])
        else:
            # The plain title ends in a line feed of its own: an empty line follows.
            lines += ["Build List for device [%s]:" % builds["serial"], ""]
            lines.append("%-15.15s\t%-15.15s" % ("Build", "Version"))
            lines += ["%-15.15s\t%-15.15s" % (str(b["build"]), b["version"]) for b in builds["builds"]]
    if "token" in document:
        lines.append(document["token"] if document["token"] is not None else "")
    return lines


def progress(lines):
    out = []
    current = None  # (stage, block) and the last fraction
    last = None
    for p in lines:
        if not is_progress(p):
            fail("not a progress line: %r" % p)
        if p["block"] is None:
            if p["fraction"] is None:
                out.append("spinner %s" % p["stage"])
            continue
        key = (p["stage"], p["block"], p["blocks"])
        if not (1 <= p["block"] <= p["blocks"]) or not (0.0 <= p["fraction"] <= 1.0):
            fail("out of range: %r" % p)
        # A block is announced at 0 (again when it is tried again).
        if key != current or p["fraction"] == 0.0 and last != 0.0:
            if key != current and current and current[0] == "firmware" and last != 1.0:
                fail("firmware block %d ended at %r" % (current[1], last))
            if p["fraction"] != 0.0:
                fail("a block starts at 0: %r" % p)
            out.append("Transferring %s block %d of %d" % key)
        elif p["fraction"] < last:
            fail("fraction went down: %r after %r" % (p, last))
        current, last = key, p["fraction"]
    if current and current[0] == "firmware" and last != 1.0:
        fail("firmware block %d ended at %r" % (current[1], last))
    return out


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("result", "progress"):
        fail("usage: json_to_plain.py result|progress FILE")
    lines = values(sys.argv[2])
    if sys.argv[1] == "result":
        if not lines or is_progress(lines[-1]) or not isinstance(lines[-1], dict):
            fail("no result document at the end")
        progress(lines[:-1])
        print("\n".join(result(lines[-1])))
    else:
        print("\n".join(progress(lines)))


main()
