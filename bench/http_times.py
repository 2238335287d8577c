#!/usr/bin/env python3
"""http_times.py CAPTURE: the HTTP transfer of a pcap capture (port 80) as
"GET->last SYN->last bytes segments largest-segment largest-window
retransmitted client-MSS bytes-again" (times in seconds).  The download ends at the
first sending of the last new byte of the server's data; a later
retransmission does not move the end.  On a bridge the server's segments
are seen before they are cut to the MSS for the TAP, so "segments" counts
the server's sends.
"""
import struct, sys
data = open(sys.argv[1], 'rb').read()
magic = struct.unpack('<I', data[:4])[0]
endian = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
scale = 1e-9 if magic in (0xa1b23c4d, 0x4d3cb2a1) else 1e-6
at = 24
syn = get = last = None
seen, nbytes, segs, largest, win, retrans, wscale, mss = {}, 0, 0, 0, 0, 0, {}, 0
again = 0
# Per connection (the client's port): the sequence number just past the
# highest byte sent so far.
highest = {}
while at + 16 <= len(data):
    sec, frac, incl, _ = struct.unpack(endian + 'IIII', data[at:at + 16])
    f = data[at + 16:at + 16 + incl]
    at += 16 + incl
    t = sec + frac * scale
    if len(f) < 54 or f[12:14] != b'\x08\x00' or f[23] != 6:
        continue
    ip = 14 + (f[14] & 15) * 4
    total = struct.unpack('!H', f[16:18])[0]
    sport, dport, seq = struct.unpack('!HHI', f[ip:ip + 8])
    off = (f[ip + 12] >> 4) * 4
    flags = f[ip + 13]
    window = struct.unpack('!H', f[ip + 14:ip + 16])[0]
    length = total - (ip - 14) - off
    payload = f[ip + off:]
    if flags & 0x02:
        # Window scale from the SYN's options (kind 3).
        o, end = ip + 20, min(ip + off, len(f))
        while o < end and f[o] != 0:
            if f[o] == 1:
                o += 1
                continue
            if f[o] == 3 and o + 2 < end:
                wscale[sport] = f[o + 2]
            if f[o] == 2 and o + 3 < end and dport == 80:
                mss = struct.unpack('!H', f[o + 2:o + 4])[0]
            o += max(2, f[o + 1] if o + 1 < end else 2)
        if dport == 80 and syn is None:
            syn = t
    if dport == 80:
        if get is None and payload.startswith(b'GET '):
            get = t
        if get is not None:
            win = max(win, window << wscale.get(sport, 0))
    elif sport == 80 and length > 0 and get is not None:
        key = (dport, seq)
        if key in seen:
            retrans += 1
            again += length
        else:
            seen[key] = 1
            nbytes += length
        segs += 1
        largest = max(largest, length)
        # The end moves only with bytes never sent before (sequence numbers
        # compared modulo 2^32).
        end = (seq + length) & 0xffffffff
        if dport not in highest or 0 < ((end - highest[dport]) & 0xffffffff) < 0x80000000:
            highest[dport] = end
            last = t
if syn is None or get is None or last is None:
    sys.exit('no HTTP transfer in the capture')
print('%.3f %.3f %d %d %d %d %d %d %d' % (last - get, last - syn, nbytes, segs, largest, win, retrans, mss, again))
