#!/usr/bin/env python3
"""Reads an iBFT or aBFT (as hexadecimal text) with its own reader of the
published formats and checks it against the expected values given as
NAME=VALUE arguments.

  tables.py ibft FILE initiator=... target=... target-ip=... port=... lun=HEX
            nic-ip=... prefix=N origin=N mac=... chap=N [gateway=...
            dhcp-server=...] [chap-name=... chap-secret=... rchap-name=...
            rchap-secret=...]
  tables.py abft FILE shelf=N slot=N mac=...
"""
import ipaddress
import struct
import sys


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def check(name, got, want):
    if str(got) != str(want):
        fail(f"{name}: {got!r}, not {want!r}")


def acpi_header(table, signature):
    if len(table) < 36:
        fail("shorter than an ACPI header")
    sig, length, revision, _checksum = struct.unpack_from("<4sIBB", table, 0)
    check("signature", sig.decode(), signature)
    check("length", length, len(table))
    check("revision", revision, 1)
    if sum(table) % 256:
        fail("the checksum does not make the table sum to 0")


def ibft_string(table, at):
    length, offset = struct.unpack_from("<HH", table, at)
    if offset == 0:
        check("an absent string's length", length, 0)
        return None
    if offset + length >= len(table) or table[offset + length] != 0:
        fail(f"the string at {offset} runs past the table or has no terminator")
    return table[offset:offset + length].decode()


def ibft_address(table, at):
    raw = table[at:at + 16]
    if raw == bytes(16):
        return "0.0.0.0"
    address = ipaddress.IPv6Address(raw)
    return str(address.ipv4_mapped or address)


def structure(table, offset, kind, length):
    sid, version, slen, _index, flags = struct.unpack_from("<BBHBB", table, offset)
    check(f"structure {kind} id", sid, kind)
    check(f"structure {kind} version", version, 1)
    check(f"structure {kind} length", slen, length)
    return flags


def read_ibft(table, want):
    acpi_header(table, "iBFT")
    control = 48
    sid, _version, clen = struct.unpack_from("<BBH", table, control)
    check("control id", sid, 1)
    slots = (clen - 10) // 4
    if slots < 2:
        fail(f"control length {clen} has fewer than two slots")
    initiator, nic0, target0 = struct.unpack_from("<HHH", table, control + 8)
    check("initiator offset alignment", initiator % 16, 0)
    check("initiator flags", structure(table, initiator, 2, 74), 3)
    check("initiator name", ibft_string(table, initiator + 70), want["initiator"])
    check("NIC flags", structure(table, nic0, 3, 102), 3)
    check("NIC address", ibft_address(table, nic0 + 6), want["nic-ip"])
    check("NIC prefix", table[nic0 + 22], want["prefix"])
    check("NIC origin", table[nic0 + 23], want["origin"])
    for key, at in (("gateway", 24), ("dhcp-server", 72)):
        if key in want:
            check(f"NIC {key}", ibft_address(table, nic0 + at), want[key])
    mac = ":".join(f"{b:02x}" for b in table[nic0 + 90:nic0 + 96])
    check("NIC MAC", mac, want["mac"])
    check("target flags", structure(table, target0, 4, 54), 3)
    check("target address", ibft_address(table, target0 + 6), want["target-ip"])
    check("target port", struct.unpack_from("<H", table, target0 + 22)[0], want["port"])
    check("target LUN", table[target0 + 24:target0 + 32].hex(), want["lun"])
    check("CHAP type", table[target0 + 32], want["chap"])
    check("NIC association", table[target0 + 33], 0)
    check("target name", ibft_string(table, target0 + 34), want["target"])
    for key, at in (("chap-name", 38), ("chap-secret", 42), ("rchap-name", 46), ("rchap-secret", 50)):
        check(key, ibft_string(table, target0 + at), want.get(key))
    # The second pair of slots is unused with one session.
    if slots >= 2:
        nic1, target1 = struct.unpack_from("<HH", table, control + 14)
        check("second NIC offset", nic1, 0)
        check("second target offset", target1, 0)


def read_abft(table, want):
    acpi_header(table, "aBFT")
    check("length", len(table), 46)
    check("shelf", struct.unpack_from("<H", table, 36)[0], want["shelf"])
    check("slot", table[38], want["slot"])
    mac = ":".join(f"{b:02x}" for b in table[40:46])
    check("client MAC", mac, want["mac"])


def main():
    kind, path = sys.argv[1], sys.argv[2]
    want = dict(arg.split("=", 1) for arg in sys.argv[3:])
    table = bytes.fromhex(open(path).read().split()[0])
    {"ibft": read_ibft, "abft": read_abft}[kind](table, want)


main()
