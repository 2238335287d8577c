#!/usr/bin/env python3
"""test-report.py TIER JUNIT.xml

Reads the JUnit report CTest wrote for one test tier and prints one line
of counts, then every test that did not pass. Exit status 0 only when every
test ran and passed: under CI a skipped test (a SKIP_RETURN_CODE, a
GTEST_SKIP, a missing tool) and a test that did not run count as failures,
since either can hide a fault."""
import sys
import xml.etree.ElementTree as ET


def main():
    tier, path = sys.argv[1], sys.argv[2]
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"{tier}: no test report ({e})")
        return 1
    passed, failed, skipped = [], [], []
    for case in cases:
        name, status = case.get("name"), case.get("status")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped.append(name)
        elif case.find("failure") is not None or status == "fail":
            failed.append(name)
        else:
            passed.append(name)
    total = len(passed) + len(failed) + len(skipped)
    print(f"{tier}: {total} tests, {len(passed)} passed, {len(failed)} failed, "
          f"{len(skipped)} skipped or not run")
    for name in failed:
        print(f"  FAILED  {name}")
    for name in skipped:
        print(f"  SKIPPED {name} (a skip is a failure here)")
    return 0 if total and not failed and not skipped else 1


if __name__ == "__main__":
    sys.exit(main())
