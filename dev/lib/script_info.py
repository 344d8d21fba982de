#!/usr/bin/env python3
"""What the dev scripts need to know of a call script, as shell assignments:

    instance=NAME arch=ARCH config=CLASS-CONFIGURATION channels=TOTAL sender=1|0|

(sender is empty when the script does not say). A file that is not a
well-formed call script gives one line on stderr and exit 2.

    script_info.py SCRIPT
"""
import shlex
import sys
import xml.etree.ElementTree as ElementTree


def value(properties, name, key="Value"):
    element = properties.find(name) if properties is not None else None
    return element.get(key, "") if element is not None else ""


def number(text):
    try:
        return int(text)
    except ValueError:
        return 0


def main(args):
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    path = args[0]
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as problem:
        print(f"{path}: not a readable XML file: {problem}", file=sys.stderr)
        return 2
    script = root if root.tag == "BROXScript" else root.find("BROXScript")
    if script is None:
        print(f"{path}: no <BROXScript> element: not a call script", file=sys.stderr)
        return 2
    properties = script.find("Properties")
    info = {
        "instance": value(properties, "Instance", "Name"),
        "arch": value(properties, "UseArchitecture"),
        "config": value(properties, "Class", "Configuration"),
        "channels": number(value(properties, "NumberOfThreads")) * number(value(properties, "NumberOfChannels")),
        "sender": value(properties, "BROXSender"),
    }
    print(" ".join(f"{name}={shlex.quote(str(text))}" for name, text in info.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
