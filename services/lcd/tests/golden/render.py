#!/usr/bin/python3
"""Expected panel frames, drawn from the panel's pixel and layout rules.

    render.py FONT_TABLES_CPP CASE OUT_RAW [OUT_PNG]
    render.py FONT_TABLES_CPP graph OUT_RAW - SAMPLES   (the 160 x 100 graph canvas)
    render.py FONT_TABLES_CPP slide|slide-rates OUT_RAW OUT_PNG|- NAME KEY VALUE [KEY VALUE ...]
    render.py FONT_TABLES_CPP wireless OUT_RAW OUT_PNG|- KEY VALUE [KEY VALUE ...]

Writes the 61440-byte frame (160 x 128, R G B in column order) of CASE and,
optionally, the picture as PNG (through PIL). Cases: menu-dark, menu-light,
menu-readonly, keypad, dialog-reboot, calibration, graph, slide (an information
slide of the slideshow: fonts 2 and 7, key column 80), slide-rates (fonts 3
and 8, key column 53), wireless (page 8 with its rows).

The drawing rules are those of the panel's canvases: colours 0xAARRGGBB
blended per channel as (c * a + old * (255 - a)) // 255; a view passes a
pixel to its parent when it lies in [x, x + w] x [y, y + h] of the view;
text is drawn glyph by glyph from the font tables' strips.
"""
import re
import sys

W, H = 160, 128

DARK = [0xFF000000, 0xFFE9D600, 0xFFA20000, 0x43E9D600, 0x73A20000, 0xFF4A8245, 0x794A8245, 0xFFA3A3A3,
        0xFF303030, 0xFFE6E6E6, 0xFF4F4F4F, 0xFFF00B00, 0xFF242424, 0xFF353535, 0xFF232323, 0xFFC3C3C3,
        0xFF515151, 0xFF393939, 0xFF3A3A3A, 0xFFFFFFFF, 0xFF535353, 0xFF080808, 0xFFFFFFFF, 0xFF242424,
        0xFF353535, 0xFFC3C3C3, 0xFF515151, 0xFF3A3A3A, 0xFFFFFFFF, 0xFF080808]
LIGHT = [0xFFFFFFFF, 0xFF001ED5, 0xFFE70000, 0x43001ED5, 0x73E70000, 0xFF4A8245, 0x794A8245, 0xFF2C2C2C,
         0xFF8E8E8E, 0xFF050505, 0xFF0F0F0F, 0xFFCB0900, 0xFFFFFFFF, 0xFFA2A2A2, 0xFFE3E3E3, 0xFF545454,
         0xFF838383, 0xFFC7C7C7, 0xFF767676, 0xFF080808, 0xFF797979, 0xFFFFFFFF, 0xFF1E1E1E, 0xFFFFFFFF,
         0xFFA2A2A2, 0xFF545454, 0xFF838383, 0xFF767676, 0xFF080808, 0xFFFFFFFF]
ROLE = {name: i for i, name in enumerate(
    "background txLine rxLine txFill rxFill signalLine signalFill nameText grid commentText scrollbar "
    "warningText menuBackground buttonFill buttonFillDimmed buttonFillPressed buttonOutline "
    "buttonOutlineDimmed buttonOutlinePressed buttonText buttonTextDimmed buttonTextPressed text "
    "keypadBackground keyFill keyFillPressed keyOutline keyOutlinePressed keyText keyTextPressed".split())}


class Font:
    def __init__(self, desc, strip):
        self.line = desc[1]
        self.strip_len = desc[2] | (desc[3] << 8)
        self.strip = strip
        self.glyphs = {}
        for i in range(desc[0]):
            r = desc[5 + 12 * i: 17 + 12 * i]
            f = [r[k] | (r[k + 1] << 8) for k in range(0, 12, 2)]
            f[4] = f[4] - 65536 if f[4] >= 32768 else f[4]
            f[5] = f[5] - 65536 if f[5] >= 32768 else f[5]
            self.glyphs[chr(32 + i)] = f  # offset, w, h, advance, bearing, rise

    def glyph(self, c):
        return self.glyphs.get(c, self.glyphs[' '])


def load_fonts(path):
    text = open(path).read()
    fonts = {}
    for i in range(9):
        d = re.search(r"kFontDesc%d\[\d+\] = \{([^}]*)\}" % i, text).group(1)
        s = re.search(r"kFontStrip%d\[\d+\] = \{([^}]*)\}" % i, text).group(1)
        fonts[i] = Font([int(x) for x in d.split(",") if x.strip()], [int(x) for x in s.split(",") if x.strip()])
    return fonts


def text_width(t, f):
    if "\n" not in t:
        return sum(f.glyph(c)[3] for c in t)
    lines = t.split("\n")
    widest = max(sum(f.glyph(c)[3] for c in l) for l in lines[:-1])
    return widest if widest else sum(f.glyph(c)[3] for c in lines[-1])


def text_height(t, f):
    k = t.count("\n")
    if k:
        return k * (f.line + 2)
    return max([f.glyph(c)[2] for c in t] or [0])


class Canvas:
    def __init__(self, w, h, bg, x=0, y=0):
        self.w, self.h, self.x, self.y = w, h, x, y
        self.sx = self.sy = 0
        self.px = [[((bg >> 16) & 255, (bg >> 8) & 255, bg & 255) for _ in range(h)] for _ in range(w)]

    def set(self, x, y, c, fill=False):
        a = c >> 24
        if x < 0 or x >= self.w or a == 0:
            return
        rows = range(max(y, 0), self.h) if fill else ([y] if 0 <= y < self.h else [])
        r, g, b = (c >> 16) & 255, (c >> 8) & 255, c & 255
        for j in rows:
            o = self.px[x][j]
            self.px[x][j] = ((r * a + o[0] * (255 - a)) // 255, (g * a + o[1] * (255 - a)) // 255,
                             (b * a + o[2] * (255 - a)) // 255)


class View:
    def __init__(self, parent, x, y, w, h):
        self.parent, self.x, self.y, self.w, self.h = parent, x, y, w, h

    def set(self, x, y, c, fill=False):
        px, py = x + self.x, y + self.y
        if self.x <= px <= self.x + self.w and self.y <= py <= self.y + self.h:
            self.parent.set(px, py, c, fill)


def fill(cv, c):
    for y in range(cv.h):
        for x in range(cv.w):
            cv.set(x, y, c)


def line(cv, x0, y0, x1, y1, c):
    dx, dy = abs(x1 - x0), abs(y1 - y0)
    sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
    err, x, y = dx - dy, x0, y0
    while True:
        cv.set(x, y, c)
        if x == x1 and y == y1:
            return
        e2 = 2 * err
        if e2 > -dy:
            err -= dy
            x += sx
        if e2 < dx:
            err += dx
            y += sy


def line_fill(cv, x0, y0, x1, y1, c):
    """Bresenham with fillDown: the first pixel of each column fills down."""
    dx, dy = abs(x1 - x0), abs(y1 - y0)
    sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
    err, x, y, prev = dx - dy, x0, y0, None
    while True:
        cv.set(x, y, c, prev is None or x != prev)
        prev = x
        if x == x1 and y == y1:
            return
        e2 = 2 * err
        if e2 > -dy:
            err -= dy
            x += sx
        if e2 < dx:
            err += dx
            y += sy


def smooth(cv, x0, y0, x1, y1, c):
    """Wu's line from the end with the smaller y, 16-bit accumulator."""
    if y0 > y1:
        x0, y0, x1, y1 = x1, y1, x0, y0
    dx, dy = abs(x1 - x0), y1 - y0
    if dx == 0 or dy == 0 or dx == dy:
        line(cv, x0, y0, x1, y1, c)
        return
    sx = 1 if x1 > x0 else -1
    a, rgb = c >> 24, c & 0xFFFFFF
    cv.set(x0, y0, c)
    acc, x, y = 0, x0, y0
    if dx < dy:
        adj = (dx << 16) // dy
        for _ in range(dy - 1):
            new = (acc + adj) & 0xFFFF
            if new < acc:
                x += sx
            acc = new
            y += 1
            w = acc >> 8
            cv.set(x, y, rgb | (((255 - w) & a) << 24))
            cv.set(x + sx, y, rgb | ((w & a) << 24))
    else:
        adj = (dy << 16) // dx
        for _ in range(dx - 1):
            new = (acc + adj) & 0xFFFF
            x += sx
            if new < acc:
                y += 1
            acc = new
            w = acc >> 8
            cv.set(x, y, rgb | (((255 - w) & a) << 24))
            cv.set(x, y + 1, rgb | ((w & a) << 24))
    cv.set(x1, y1, c)


def rect(cv, x, y, w, h, c):
    if w == 0 and h == 0:
        return
    for i in range(x, x + w + 1):
        cv.set(i, y, c)
    for i in range(x, x + w + 1):
        cv.set(i, y + h - 1, c)
    if h >= 3:
        for j in range(y + 1, y + h - 1):
            cv.set(x, j, c)
            cv.set(x + w, j, c)


def text_at(cv, t, c, f, base, x):
    pen = 0
    for ch in t:
        if ch == "\n":
            base += f.line + 2
            pen = 0
            continue
        off, gw, gh, adv, bear, rise = f.glyph(ch)
        for r in range(gh):
            for k in range(gw):
                i = off + r * gw + k
                if i >= f.strip_len:
                    continue
                cv.set(x + pen + bear + k, base - rise - gh + r, (c & 0xFFFFFF) | ((f.strip[i] & (c >> 24)) << 24))
        pen += adv


def text_box(cv, t, c, f, bx, by, bw, bh):
    step = f.line + 2
    cx = bx + bw // 2
    base = by + bh // 2 + step // 2 - text_height(t, f) // 2 + 2
    for l in t.split("\n"):
        text_at(cv, l, c, f, base, cx - text_width(l, f) // 2)
        base += step


class Case:
    def __init__(self, fonts, scheme):
        self.f = fonts
        self.col = LIGHT if scheme == 2 else DARK
        self.frame = [[(0, 0, 0)] * H for _ in range(W)]

    def c(self, role):
        return self.col[ROLE[role]]

    def clear(self, colour):
        t = ((colour >> 16) & 255, (colour >> 8) & 255, colour & 255)
        self.frame = [[t] * H for _ in range(W)]

    def copy(self, cv):
        for i in range(cv.w):
            for j in range(cv.h):
                fx, fy, cx, cy = cv.x + i, cv.y + j, cv.sx + i, cv.sy + j
                if 0 <= fx < W and 0 <= fy < H and 0 <= cx < cv.w and 0 <= cy < cv.h:
                    self.frame[fx][fy] = cv.px[cx][cy]

    def button(self, cv, x, y, w, h, label, font, fill_c, out_c, text_c):
        v = View(cv, x, y, w, h)
        for yy in range(h):
            for xx in range(w):
                v.set(xx, yy, fill_c)
        rect(v, 0, 0, w, h + 1, out_c)
        text_box(v, label, text_c, font, 0, 0, w, h)

    def menu(self, read_only):
        labels = ["Interfaces", "Stats", "Stat Slideshow", "Informative Slideshow", "Log"]
        if not read_only:
            labels += ["Reboot", "Reset Configuration"]
        cursor = 5 + 39 * len(labels)
        hh = max(cursor, 128)
        cv = Canvas(160, hh, self.c("menuBackground"))
        for i, l in enumerate(labels):
            self.button(cv, 15, 5 + 39 * i, 130, 34, l, self.f[1], self.c("buttonFill"), self.c("buttonOutline"),
                        self.c("buttonText"))
        self.clear(self.c("background"))
        self.copy(cv)
        if hh > 128:
            sb = Canvas(2, (12800 // hh) * 128 // 100, self.c("scrollbar"), 158, 0)
            self.copy(sb)

    def keypad(self, title):
        labels = ["1", "2", "3", "V", "4", "5", "6", "0", "7", "8", "9", "<-"]
        ln = Canvas(160, 17, self.c("keypadBackground"))
        text_box(ln, title, self.c("keyText"), self.f[4], 0, 0, 160, 17)
        cv = Canvas(160, 111, self.c("keypadBackground"), 0, 17)
        for i, l in enumerate(labels):
            x, y = 9 + 37 * (i % 4), 37 * (i // 4)
            v = View(cv, x, y, 30, 30)
            for yy in range(30):
                for xx in range(30):
                    v.set(xx, yy, self.c("keyFill"))
            rect(v, 0, 0, 30, 31, self.c("keyOutline"))
            t = self.c("keyText")
            if l == "<-":
                line(v, 8, 15, 22, 15, t)
                line(v, 8, 15, 13, 10, t)
                line(v, 8, 15, 13, 20, t)
            elif l == "V":
                line(v, 8, 15, 13, 21, t)
                line(v, 13, 21, 22, 9, t)
            else:
                text_box(v, l, t, self.f[5], 0, 0, 30, 30)
        self.clear(self.c("keypadBackground"))
        self.copy(cv)
        self.copy(ln)

    def dialog(self, message):
        f = self.f[2]
        cv = Canvas(160, 128, self.c("menuBackground"))
        text_box(cv, message, self.c("text"), f, 0, 5, 160, 60)
        h = text_height(message, f)
        for x, l in ((5, "Yes"), (86, "No")):
            self.button(cv, x, h // 2 + 79, 72, 30, l, f, self.c("buttonFill"), self.c("buttonOutline"),
                        self.c("buttonText"))
        self.clear(self.c("background"))
        self.copy(cv)

    def calibration(self):
        cv = Canvas(160, 128, 0xFFFFFFFF)
        x, y = 26, 66
        line(cv, x - 3, y - 3, x + 3, y + 3, 0xFF080808)
        line(cv, x - 3, y + 3, x + 3, y - 3, 0xFF080808)
        self.clear(self.c("background"))
        self.copy(cv)

    def graph(self, samples_path, h=100):
        """Traffic graph of 55 fixed samples (tx, rx bits) in a 160 x 100
        canvas with font 0: grid, the "Min" mark, filled smooth lines and
        the nice-scale labels."""
        tx, rx = [], []
        for l in open(samples_path):
            a, b = l.split()
            tx.append(int(a))
            rx.append(int(b))
        m = max(tx + rx + [0])
        e = len(str(m)) - 1
        mult, exp, top = 1, 1, 1
        done = False
        for j in range(e - 1, e + 2):
            if j < 0 or done:
                continue
            for k in (1, 2, 5):
                if m < 4 * k * 10 ** j:
                    mult, exp, top, done = k, j, 4 * k * 10 ** j, True
                    break
        w = 160
        cv = Canvas(w, h, self.c("background"))
        c = (h - 1) // 4
        for i in range(1, 5):
            line(cv, 0, h - i * c - 1, w - 1, h - i * c - 1, self.c("grid"))
        line(cv, 72, 0, 72, h, self.c("grid"))
        for values, lc, fc in ((tx, "txLine", "txFill"), (rx, "rxLine", "rxFill")):
            px, py, x = 0, h - 1, 0
            for v in values:
                v = min(max(v, 0), top)
                y = h - 1 - (v * (h - 1)) // top
                line_fill(cv, x, y, px, py, self.c(fc))
                smooth(cv, x, y, px, py, self.c(lc))
                px, py = x + 1, y
                x += 3
        unit = ["bps", "kbps", "Mbps", "Gbps"][exp // 3] if exp // 3 <= 3 else ""
        for i in range(1, 5):
            text_at(cv, "%d%s" % (i * mult * 10 ** (exp % 3), unit), self.c("commentText"), self.f[0],
                    h - i * c + c // 2 - 1, 2)
        self.canvas_raw = bytes(b for x in range(w) for y in range(h) for b in cv.px[x][y])
        return cv

    def level(self, samples_path, interval, link_up, h=100):
        """A signal-level graph over -82..-32 dBm (one series in the signal
        colours) of per-second samples, shown at one of the four intervals:
        every point of an interval is the average of `ratio` points of the
        one before it, divided as signed integers (towards zero)."""
        table = [(1, 55, 300, 3, [24]), (2, 28, 12, 6, [3, 15]), (3, 28, 24, 6, [3, 15]), (4, 19, 0, 9, [4, 11])]
        lo, hi = -82, -32
        hist = {i[0]: [lo] * i[1] for i in table}
        pend = {i[0]: [] for i in table}

        def add(n, v):
            iid, points, ratio, _, _ = table[n]
            hist[iid] = hist[iid][1:] + [v]
            if ratio == 0:
                return
            pend[iid].append(v)
            if len(pend[iid]) == ratio:
                s = sum(pend[iid])
                pend[iid] = []
                q = abs(s) // ratio
                add(n + 1, q if s >= 0 else -q)
        for l in open(samples_path):
            add(0, int(l))
        iid, points, ratio, step, marks = table[interval - 1]
        w = 160
        cv = Canvas(w, h, self.c("background"))
        c = (h - 1) // 4
        for i in range(1, 5):
            line(cv, 0, h - i * c - 1, w - 1, h - i * c - 1, self.c("grid"))
        for m in marks:
            line(cv, m * step, 0, m * step, h, self.c("grid"))
        px, py, x = 0, h - 1, 0
        for v in hist[iid]:
            v = min(max(v, lo), hi)
            y = h - 1 - ((v - lo) * (h - 1)) // (hi - lo)
            line_fill(cv, x, y, px, py, self.c("signalFill"))
            smooth(cv, x, y, px, py, self.c("signalLine"))
            px, py = x + 1, y
            x += step
        if not link_up:
            text_at(cv, "no link", self.c("nameText"), self.f[0], 97, 115)
        # A level axis has no unit; its labels keep the initial multiplier
        # 1 and exponent 1.
        for i in range(1, 5):
            text_at(cv, "%d" % (i * 10), self.c("commentText"), self.f[0], h - i * c + c // 2 - 1, 2)
        self.canvas_raw = bytes(b for x in range(w) for y in range(h) for b in cv.px[x][y])
        return cv

    def page3(self, name, samples_path):
        """The single-interface page: the header line (font 1, 11 rows)
        over the interface's traffic graph (160 x 117, font 0, link up)."""
        f = self.f[1]
        gv = self.graph(samples_path, 117)
        gv.y = 11
        hv = Canvas(160, 11, self.c("background"))
        sq, base = 11 // 2 - 1, 11 - 2
        txw, rxw = text_width("tx ", f), text_width("rx ", f)

        def square(x, lc, fc):
            rect(hv, x, sq - 2, 5, 5, self.c(lc))
            for i in range(x + 1, x + 5):
                for j in range(sq - 1, sq + 2):
                    hv.set(i, j, self.c(fc))
        square(2, "txLine", "txFill")
        text_at(hv, "tx", self.c("nameText"), f, base, 10)
        square(txw + 13, "rxLine", "rxFill")
        text_at(hv, "rx", self.c("nameText"), f, base, txw + 21)
        iw = text_width("Min", f)
        text_at(hv, name, self.c("commentText"), f, base, txw + rxw + 24)
        text_at(hv, "Min", self.c("nameText"), f, base, 157 - iw)
        self.clear(self.c("background"))
        self.copy(gv)
        self.copy(hv)

    def table(self, cv, rows, vf, kf, kc, band_y, band_h, single_line=True):
        # Key/value rows centred in the band; the key ends at the column
        # less the separator, the value starts at the column (or takes a
        # centred line of its own when it does not fit and singleLine is off).
        row_h = kf.line + 2
        off = 2 if vf.line < 13 else 4
        top = max(band_y, band_y + band_h // 2 - len(rows) * row_h // 2)
        sep = ": "
        sep_w = text_width(sep, kf)
        t = self.c("text")
        for key, value in rows:
            kw = text_width(key, kf) + sep_w
            vw = text_width(value, vf)
            key_clip = View(cv, max(0, kc - kw), top, kc - sep_w, row_h)
            text_at(key_clip, key, t, kf, row_h - off, 0)
            text_at(cv, sep, t, kf, top + row_h - off, kc - sep_w)
            if single_line or max(kc, kw) + vw <= 160:
                value_clip = View(cv, kc, top, 160 - kc, row_h)
                text_at(value_clip, value, t, vf, row_h - off, 0)
                top += row_h
            else:
                own = View(cv, 0, top + row_h, 160, row_h)
                text_at(own, value, t, vf, row_h - off, (160 - vw) // 2 if vw <= 159 else 0)
                top += 2 * row_h

    def wireless(self, rows):
        # Page 8: the title in the box (0, 5, 160, 20), the rows centred in
        # the whole screen with a key column of "WPA2: " + 5.
        cv = Canvas(160, 128, self.c("menuBackground"))
        f8 = self.f[8]
        text_box(cv, "Wireless Info", self.c("text"), f8, 0, 5, 160, 20)
        self.table(cv, rows, self.f[3], f8, text_width("WPA2: ", f8) + 5, 0, 128, False)
        self.clear(self.c("background"))
        self.copy(cv)

    def slide(self, name, rows, rates):
        # Key/value rows centred in the band y 30..98, the name above them.
        cv = Canvas(160, 128, self.c("menuBackground"))
        vf, kf, kc = (self.f[3], self.f[8], 53) if rates else (self.f[2], self.f[7], 80)
        self.table(cv, rows, vf, kf, kc, 30, 68)
        t = self.c("text")
        nx = 80 - text_width(name, self.f[7])
        text_at(cv, name, t, self.f[7], 30, nx if nx > 0 else 8)
        self.clear(self.c("background"))
        self.copy(cv)

    def info(self, rows):
        # The interface information screen: "Back" at the top, a separator
        # line under it and the rows (values font 1, keys font 6, key column
        # 80) from the cursor (44) down.
        cv = Canvas(160, 128, self.c("menuBackground"))
        self.button(cv, 15, 5, 130, 34, "Back", self.f[1], self.c("buttonFill"), self.c("buttonOutline"),
                    self.c("buttonText"))
        line(cv, 0, 41, 159, 41, self.c("buttonOutlineDimmed"))
        self.table(cv, rows, self.f[1], self.f[6], 80, 44, len(rows) * (self.f[6].line + 2))
        self.clear(self.c("background"))
        self.copy(cv)

    def support(self, text):
        # The support-file screen: its text centred in the whole screen.
        cv = Canvas(160, 128, self.c("menuBackground"))
        text_box(cv, text, self.c("text"), self.f[1], 0, 0, 160, 128)
        self.clear(self.c("background"))
        self.copy(cv)

    def all_empty(self):
        # Page 7 with a page none of whose interfaces is present: the text
        # centred in the whole screen, font 1.
        cv = Canvas(160, 128, self.c("background"))
        text_box(cv, "no active interfaces", self.c("text"), self.f[1], 0, 0, 160, 128)
        self.clear(self.c("background"))
        self.copy(cv)

    def all_tiles(self, names):
        """Page 7 with a page of present, idle interfaces: per tile a name
        canvas (40 x 21, the name centred in font 1) and the compact graph
        beside it (40 x 21): the newest ceil(40 / 6) points of each series
        of the traffic graph as 4-pixel bars 6 apart; a point of 0 has
        height 0, whose outline is the canvas's last row."""
        self.clear(self.c("background"))
        for k, name in enumerate(names[:12]):
            x, y = 80 * (k // 6), 21 * (k % 6)
            nv = Canvas(40, 21, self.c("background"), x, y)
            text_box(nv, name, self.c("nameText"), self.f[1], 0, 0, 40, 21)
            gv = Canvas(40, 21, self.c("background"), x + 40, y)
            for lc in ("txLine", "rxLine"):
                for bx in range(0, 40, 6):
                    rect(gv, bx, 21, 4, 0, self.c(lc))
            self.copy(nv)
            self.copy(gv)

    def raw(self):
        return bytes(b for x in range(W) for y in range(H) for b in self.frame[x][y])


def main():
    fonts = load_fonts(sys.argv[1])
    name = sys.argv[2]
    case = Case(fonts, 2 if name == "menu-light" else 1)
    if name.startswith("menu"):
        case.menu(name == "menu-readonly")
    elif name == "keypad":
        case.keypad("ENTER PIN CODE")
    elif name == "dialog-reboot":
        case.dialog("Are you sure\nyou want to reboot ?")
    elif name == "calibration":
        case.calibration()
    elif name == "all-empty":
        case.all_empty()
    elif name == "all-tiles":
        case.all_tiles(sys.argv[5:])
    elif name == "page3":
        case.page3(sys.argv[5], sys.argv[6])
    elif name == "support":
        case.support(sys.argv[5].replace("\\n", "\n"))
    elif name in ("slide", "slide-rates", "wireless", "info"):
        a = sys.argv[6:] if name not in ("wireless", "info") else sys.argv[5:]
        if name == "wireless":
            case.wireless(list(zip(a[0::2], a[1::2])))
        elif name == "info":
            case.info(list(zip(a[0::2], a[1::2])))
        else:
            case.slide(sys.argv[5], list(zip(a[0::2], a[1::2])), name == "slide-rates")
        open(sys.argv[3], "wb").write(case.raw())
        if sys.argv[4] != "-":
            from PIL import Image
            im = Image.new("RGB", (W, H))
            im.putdata([case.frame[x][y] for y in range(H) for x in range(W)])
            im.save(sys.argv[4])
        return
    elif name == "graph":
        case.graph(sys.argv[5])
        open(sys.argv[3], "wb").write(case.canvas_raw)
        return
    elif name == "level":
        cv = case.level(sys.argv[5], int(sys.argv[6]), sys.argv[7] == "up")
        open(sys.argv[3], "wb").write(case.canvas_raw)
        if sys.argv[4] != "-":
            from PIL import Image
            im = Image.new("RGB", (cv.w, cv.h))
            im.putdata([cv.px[x][y] for y in range(cv.h) for x in range(cv.w)])
            im.save(sys.argv[4])
        return
    else:
        sys.exit("unknown case " + name)
    raw = case.raw()
    open(sys.argv[3], "wb").write(raw)
    if len(sys.argv) > 4:
        from PIL import Image
        im = Image.new("RGB", (W, H))
        im.putdata([case.frame[x][y] for y in range(H) for x in range(W)])
        im.save(sys.argv[4])


if __name__ == "__main__":
    main()
