#!/usr/bin/python3
"""Generates src/core/keymap_layouts.cpp, the keyboard maps, from the X
keyboard layouts that Debian packages as xkb-data (/usr/share/X11/xkb).

    /usr/bin/python3 tools/keymaps.py [XKB_DIR] > src/core/keymap_layouts.cpp

Run by hand when the maps should change; the build uses the committed output
and does not need xkb-data.

A map lists, for each key of the main block, what the national layout puts
on the key where it differs from what a US-layout firmware reports for it:

- basic pairs: the plain and shifted levels, from the US character to the
  national one; the key next to the left shift, which a US layout lacks,
  reports 0xdc (plain) and 0xfc (shifted);
- Ctrl on a letter that moved: the control code of the US letter to that of
  the national letter, for firmwares that report the control code itself;
- AltGr pairs: the third and fourth levels (AltGr, AltGr with Shift), from
  the US character of the key's plain or shifted level to the national one.

Only ASCII comes out: a character outside it cannot be passed on, and its
pair is left out.  A dead key counts as the character it gives before a
space (the X compose rules: dead_acute gives an apostrophe, dead_diaeresis a
double quote).  Each layout is read as the X rules build it: the "pc"
symbols first, then the layout with its includes, later definitions of a
level replacing earlier ones.

The system's own rules for the maps come on top of what the layouts give
(see OWN_RULES below): "us" and "ro" have no pairs; the "uk" and "de" rows
are fixed; and no list may be longer than the count the system allows for
it: a longer list keeps the system's rows, then the pairs of the plain
level (with the control codes), then those of the shifted level, each in
keyboard order, up to the count, and the output says how many were left
out.
"""

import os
import re
import subprocess
import sys

XKB = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/X11/xkb"

# The system's map names, in table order, and the X layout each is read from.
LAYOUTS = [
    ("us", "us(basic)"),
    ("al", "al(basic)"),
    ("by", "by(basic)"),
    ("cf", "ca(fr)"),
    ("cz", "cz(basic)"),
    ("de", "de(basic)"),
    ("dk", "dk(basic)"),
    ("es", "es(basic)"),
    ("et", "ee(basic)"),
    ("fi", "fi(kotoistus)"),
    ("fr", "fr(basic)"),
    ("gr", "gr(basic)"),
    ("hu", "hu(basic)"),
    ("il", "il(basic)"),
    ("it", "it(basic)"),
    ("lt", "lt(basic)"),
    ("mk", "mk(basic)"),
    ("mt", "mt(basic)"),
    ("nl", "nl(basic)"),
    # Norwegian with its accents as plain characters.
    ("no-latin1", "no(nodeadkeys)"),
    ("no", "no(basic)"),
    ("pl", "pl(basic)"),
    ("pt", "pt(basic)"),
    ("ro", "ro(basic)"),
    ("ru", "ru(winkeys)"),
    ("se", "se(basic)"),
    ("sg", "ch(basic)"),
    ("sr-latin", "rs(latin)"),
    ("ua", "ua(unicode)"),
    ("uk", "gb(basic)"),
]

# The system's own rules, which hold over what the layouts give.
OWN_RULES = {
    # Longest lists allowed (basic, AltGr).
    "counts": {
        "us": (0, 0), "al": (20, 10), "by": (2, 0), "cf": (13, 11), "cz": (33, 35),
        "de": (28, 18), "dk": (20, 19), "es": (20, 29), "et": (18, 13), "fi": (18, 14),
        "fr": (48, 20), "gr": (2, 0), "hu": (20, 43), "il": (14, 6), "it": (20, 21),
        "lt": (0, 5), "mk": (2, 0), "mt": (5, 10), "nl": (26, 4), "no-latin1": (22, 13),
        "no": (22, 16), "pl": (2, 0), "pt": (23, 11), "ro": (0, 0), "ru": (3, 0),
        "se": (20, 16), "sg": (28, 13), "sr-latin": (2, 0), "ua": (2, 0), "uk": (4, 0),
    },
    # Maps with no pairs at all.
    "empty": {"us", "ro"},
    # Basic lists given whole.
    "basic": {
        "uk": [('"', "@"), ("@", '"'), ("\\", "#"), ("|", "~")],
    },
    # Pairs that must be in a list (added or replacing the layout's).
    "basic_rows": {
        "de": [("y", "z"), ("Y", "Z"), (0x19, 0x1A), ("z", "y"), ("Z", "Y"), (0x1A, 0x19),
               ("/", "-"), ("<", ";"), ("?", "_")],
    },
    "altgr_rows": {
        "de": [("q", "@"), ("7", "{")],
    },
}

# The keys of the main block, in keyboard order.
KEYS = (["TLDE"] + ["AE%02d" % i for i in range(1, 13)] + ["AD%02d" % i for i in range(1, 13)]
        + ["AC%02d" % i for i in range(1, 12)] + ["BKSL", "LSGT"]
        + ["AB%02d" % i for i in range(1, 11)])

# X keysym names of the printable ASCII characters.
ASCII_NAMES = {
    "space": " ", "exclam": "!", "quotedbl": '"', "numbersign": "#", "dollar": "$",
    "percent": "%", "ampersand": "&", "apostrophe": "'", "quoteright": "'",
    "parenleft": "(", "parenright": ")", "asterisk": "*", "plus": "+", "comma": ",",
    "minus": "-", "period": ".", "slash": "/", "colon": ":", "semicolon": ";",
    "less": "<", "equal": "=", "greater": ">", "question": "?", "at": "@",
    "bracketleft": "[", "backslash": "\\", "bracketright": "]", "asciicircum": "^",
    "underscore": "_", "grave": "`", "quoteleft": "`", "braceleft": "{", "bar": "|",
    "braceright": "}", "asciitilde": "~",
}
for c in "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ":
    ASCII_NAMES[c] = c
# Dead keys that give an ASCII character before a space.
DEAD = {
    "dead_grave": "`", "dead_acute": "'", "dead_circumflex": "^", "dead_tilde": "~",
    "dead_diaeresis": '"',
}


def keysym_char(name):
    """The ASCII character a keysym gives, or None."""
    if name in ASCII_NAMES:
        return ASCII_NAMES[name]
    if name in DEAD:
        return DEAD[name]
    m = re.fullmatch(r"U([0-9A-Fa-f]{4,6})", name) or re.fullmatch(r"0x0*1([0-9A-Fa-f]{6})", name)
    if m:
        code = int(m.group(1), 16)
        return chr(code) if 0x20 <= code < 0x7F else None
    m = re.fullmatch(r"0x([0-9A-Fa-f]{1,4})", name)
    if m:
        code = int(m.group(1), 16)
        return chr(code) if 0x20 <= code < 0x7F else None
    return None


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


SECTION = re.compile(r'((?:[a-z_]+\s+)*)xkb_symbols\s+"([^"]+)"\s*\{')
_sections = {}


def sections(file):
    """{variant: body} of a symbols file, and its default variant."""
    if file not in _sections:
        with open(os.path.join(XKB, "symbols", file), encoding="utf-8") as f:
            text = strip_comments(f.read())
        found, default = {}, None
        for m in SECTION.finditer(text):
            depth, i = 1, m.end()
            while depth:
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            found[m.group(2)] = text[m.end():i - 1]
            # The variant marked "default", else the first.
            if "default" in m.group(1).split() or default is None:
                default = m.group(2)
        _sections[file] = (found, default)
    return _sections[file]


def body_of(source):
    m = re.fullmatch(r"([^()]+)(?:\(([^()]+)\))?", source.strip())
    file, variant = m.group(1), m.group(2)
    found, default = sections(file)
    return found[variant or default]


KEY = re.compile(r'(?:(override|replace|augment)\s+)?key\s+<([A-Z0-9]+)>\s*\{(.*?)\}\s*;', re.S)
INCLUDE = re.compile(r'\b(include|augment|override|replace)\s+"([^"]+)"')


def levels_of(body):
    """The first group's levels of a key definition's body."""
    m = re.search(r"symbols\[Group1\]\s*=\s*\[([^\]]*)\]", body)
    if not m:
        m = re.search(r"\[([^\]]*)\]", body)
    if not m:
        return None
    return [s.strip() for s in m.group(1).split(",")]


def merge(keys, key, levels, mode):
    old = keys.get(key, [])
    if mode == "augment":
        # Only levels that have nothing yet.
        new = list(old) + [None] * max(0, len(levels) - len(old))
        for i, s in enumerate(levels):
            if new[i] in (None, "NoSymbol"):
                new[i] = s
    elif mode == "replace":
        new = list(levels)
    else:
        new = list(old) + [None] * max(0, len(levels) - len(old))
        for i, s in enumerate(levels):
            if s and s != "NoSymbol":
                new[i] = s
    keys[key] = new


def load(source, keys, mode="override"):
    """Applies the symbols of SOURCE (with its includes) to KEYS."""
    body = body_of(source)
    pos = 0
    for m in re.finditer(r'\b(?:include|augment|override|replace)\s+"[^"]+"|'
                         r'(?:(?:override|replace|augment)\s+)?key\s+<[A-Z0-9]+>\s*\{.*?\}\s*;', body, re.S):
        text = m.group(0)
        inc = INCLUDE.match(text)
        if inc:
            kind = inc.group(1)
            # "a+b|c": + overrides, | augments.
            for sep, part in re.findall(r"(^|[+|])([^+|]+)", inc.group(2)):
                part_mode = "augment" if sep == "|" or kind == "augment" else (
                    "replace" if kind == "replace" else "override")
                load(part, keys, part_mode if mode != "augment" else "augment")
            continue
        k = KEY.match(text)
        if k:
            levels = levels_of(k.group(3))
            if levels is None:
                continue
            key_mode = k.group(1) or mode
            if mode == "augment":
                key_mode = "augment"
            merge(keys, k.group(2), levels, key_mode)
    return keys


def layout_keys(source, with_pc=True):
    keys = {}
    if with_pc:
        load("pc(pc105)", keys)
    return load(source, keys)


def char_at(keys, key, level):
    levels = keys.get(key) or []
    if level < len(levels) and levels[level]:
        return keysym_char(levels[level])
    return None


def is_letter(c):
    return isinstance(c, str) and len(c) == 1 and c.isascii() and c.isalpha()


def code(c):
    return c if isinstance(c, int) else ord(c)


# What a pair is kept for when a list is longer than its count: the
# system's own rows first, then the plain level (plain or AltGr, with the
# control codes of moved letters), then the shifted level, each in keyboard
# order.
RANK_OWN, RANK_PLAIN, RANK_SHIFTED = 0, 1, 2


def pairs_for(name, source, us):
    """Basic and AltGr pairs of a layout: (from, to, rank, position)."""
    keys = layout_keys(source)
    basic, altgr = [], []
    for pos, key in enumerate(KEYS):
        for level in (0, 1):
            src = (0xDC, 0xFC)[level] if key == "LSGT" else char_at(us, key, level)
            dst = char_at(keys, key, level)
            if src is not None and dst is not None and code(src) != code(dst):
                basic.append((src, dst, RANK_PLAIN + level, (pos, level)))
        u, n = char_at(us, key, 0), char_at(keys, key, 0)
        if is_letter(u) and is_letter(n) and u.lower() != n.lower():
            basic.append((ord(u.lower()) & 0x1F, ord(n.lower()) & 0x1F, RANK_PLAIN, (pos, 2)))
        for level in (2, 3):
            src = (0xDC, 0xFC)[level - 2] if key == "LSGT" else char_at(us, key, level - 2)
            dst = char_at(keys, key, level)
            if src is not None and dst is not None and code(src) != code(dst):
                altgr.append((src, dst, RANK_PLAIN + level - 2, (pos, level)))
    return basic, altgr


def apply_rules(name, basic, altgr):
    """The system's rules over a layout's pairs; returns the lists and how
    many pairs of each were left out for the count."""
    if name in OWN_RULES["empty"]:
        return [], [], (0, 0)
    if name in OWN_RULES["basic"]:
        basic = [(a, b, RANK_OWN, (i, 0)) for i, (a, b) in enumerate(OWN_RULES["basic"][name])]
    lists = {"basic": basic, "altgr": altgr}
    for rows, kind in (("basic_rows", "basic"), ("altgr_rows", "altgr")):
        for src, dst in OWN_RULES[rows].get(name, []):
            old = [p for p in lists[kind] if code(p[0]) == code(src)]
            where = old[0][3] if old else (len(KEYS), len(lists[kind]))
            lists[kind] = [p for p in lists[kind] if code(p[0]) != code(src)] + [(src, dst, RANK_OWN, where)]
    cut = []
    for kind, limit in zip(("basic", "altgr"), OWN_RULES["counts"][name]):
        ranked = sorted(lists[kind], key=lambda p: (p[2], p[3]))
        cut.append(max(0, len(ranked) - limit))
        lists[kind] = sorted(ranked[:limit], key=lambda p: p[3])
    return lists["basic"], lists["altgr"], tuple(cut)


def c_char(c):
    c = code(c)
    if c in (ord("'"), ord("\\")):
        return "'\\%s'" % chr(c)
    if 0x20 <= c < 0x7F:
        return "'%s'" % chr(c)
    return "0x%02x" % c


def c_list(ident, pairs):
    items = ["{ %s, %s }" % (c_char(a), c_char(b)) for a, b in pairs] + ["{ 0, 0 }"]
    lines, line = [], "\t"
    for item in items:
        piece = item + ","
        if len(line) + len(piece) + 1 > 100 and line.strip():
            lines.append(line.rstrip())
            line = "\t"
        line += piece + " "
    lines.append(line.rstrip())
    return "constexpr keymap_pair %s[] = {\n%s\n};\n" % (ident, "\n".join(lines))


def main():
    us = layout_keys("us(basic)", with_pc=False)
    out = []
    sources, line = [], "//"
    for name, source in LAYOUTS:
        piece = " %s %s%s" % (name, source, "," if name != LAYOUTS[-1][0] else ".")
        if len(line) + len(piece) > 80:
            sources.append(line)
            line = "//"
        line += piece
    sources.append(line)
    try:
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "xkb-data"], capture_output=True,
                                 text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        version = "of unknown version"
    out.append("// The keyboard maps, generated by tools/keymaps.py from the X keyboard\n"
               "// layouts of xkb-data %s; do not edit, run the generator.  Each map and\n"
               "// the layout (symbols file and variant) it is read from:\n%s\n"
               "// The system's own rules come on top: \"us\" and \"ro\" have no pairs,\n"
               "// the \"uk\" list and the \"de\" rows are fixed, and each list keeps\n"
               "// within its count.\n" % (version, "\n".join(sources)))
    out.append('#include "core/keymap.h"\n\nnamespace nimb {\n\nnamespace {\n\n'
               "constexpr keymap_pair no_pairs[] = { { 0, 0 } };\n\n")
    entries = []
    for name, source in LAYOUTS:
        basic, altgr, cut = apply_rules(name, *pairs_for(name, source, us))
        for kind, lst in (("basic", basic), ("AltGr", altgr)):
            froms = [code(p[0]) for p in lst]
            if len(froms) != len(set(froms)):
                sys.exit("keymaps.py: %s: two %s pairs for one key" % (name, kind))
        ident = name.replace("-", "_")
        names = []
        if any(cut):
            out.append("// %s: %d basic and %d AltGr pairs of the layout left out for the count.\n"
                       % (name, cut[0], cut[1]))
        for kind, lst in (("basic", basic), ("altgr", altgr)):
            if lst:
                out.append(c_list("%s_%s" % (ident, kind), [(p[0], p[1]) for p in lst]))
                names.append("%s_%s" % (ident, kind))
            else:
                names.append("no_pairs")
        entries.append((name, names))
    out.append("\n} // namespace\n\n"
               "TABLE_ENTRY(keyboard_maps, KEYMAP_KEY_STANDARD) keyboard_map standard_keyboard_maps[] = {\n")
    for name, (b, a) in entries:
        out.append('\t{ "%s", %s, %s },\n' % (name, b, a))
    out.append("};\n\n} // namespace nimb\n")
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
