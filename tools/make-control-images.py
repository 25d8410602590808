#!/usr/bin/python3
"""Draws the control page's images into assets/ui/ and writes the small SVG icon.

    /usr/bin/python3 tools/make-control-images.py

The images are committed; only redrawing them needs this script, and it needs Debian's
python3-pil (Pillow) and fonts-dejavu-core (the wordmark and tagline of the banner). The output
is the same on every run with the same Pillow: nothing random is left unseeded.

What it makes:
  favicon.ico      PNG entries of 16, 32 and 48 px (the 16 px one is the simplified crest)
  favicon.svg      the simplified crest on a 16 x 16 canvas
  favicon-32.png   32 x 32 RGBA, byte for byte the icon file's 32 px entry
  icon.png         64 x 64 RGBA, shown 36 x 36 in the page's header
  art/hero.jpg     1600 x 520 progressive banner of the welcome steps

The crest: a dark iron shield with a gold rim bearing a camera-like device with a red lens,
crossed axes behind it, horns at its sides and a red banner below.
"""

import io
import math
import os
import random
import struct
import sys

try:
    from PIL import Image, ImageDraw, ImageFilter, ImageFont
except ImportError:
    sys.exit("make-control-images: needs Pillow (apt-get install -y python3-pil)")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "assets", "ui")
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

GOLD = (224, 178, 78)          # #e0b24e
GOLD_LIGHT = (243, 207, 126)   # #f3cf7e
GOLD_DARK = (138, 100, 36)
FACE = (23, 22, 27)            # #17161b
IRON = (58, 55, 64)
IRON_LIGHT = (104, 100, 112)
LENS_DARK = (125, 21, 16)      # #7d1510
LENS = (255, 59, 47)           # #ff3b2f
HIGHLIGHT = (255, 226, 214)    # #ffe2d6
BANNER = (178, 38, 30)
BANNER_DARK = (104, 18, 13)
HORN = (222, 206, 176)
HORN_TIP = (120, 98, 70)
HAFT = (92, 60, 34)
BG = (13, 12, 15)              # #0d0c0f

# The crest is drawn on a canvas of this many units a side, then scaled.
U = 1000


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(x, y, t))) for x, y in zip(c1, c2))


def vertical_gradient(size, top, bottom):
    w, h = size
    column = Image.new("RGBA", (1, h))
    for y in range(h):
        column.putpixel((0, y), mix(top, bottom, y / max(1, h - 1)) + (255,))
    return column.resize((w, h))


def paint(canvas, mask, fill):
    """Lays `fill` (a colour or an RGBA image of the canvas's size) onto the canvas through mask."""
    layer = fill if isinstance(fill, Image.Image) else Image.new("RGBA", canvas.size, fill + (255,))
    canvas.paste(layer, (0, 0), mask)


def mask_of(size, draw):
    m = Image.new("L", size, 0)
    draw(ImageDraw.Draw(m))
    return m


def scaled(points, s, dx=0.0, dy=0.0):
    return [(x * s + dx, y * s + dy) for x, y in points]


def shield_outline(inset=0.0, steps=48):
    """The shield as a polygon in crest units: a flat top with square shoulders and sides that
    curve in to a point at the bottom."""
    top, left, right, point = 250 + inset, 285 + inset, 715 - inset, 830 - inset * 1.4
    shoulder = 520
    pts = [(left, top), (right, top), (right, shoulder)]
    for i in range(1, steps + 1):  # right side down to the point
        t = i / steps
        x = lerp(right, 500, t)
        y = lerp(shoulder, point, math.sin(t * math.pi / 2))
        pts.append((x, y))
    for i in range(steps - 1, -1, -1):  # and back up the left side
        t = i / steps
        x = lerp(left, 500, t)
        y = lerp(shoulder, point, math.sin(t * math.pi / 2))
        pts.append((x, y))
    return pts


def curve_band(path, widths):
    """A band along a polyline whose width at each point is given: the outline of a horn."""
    left, right = [], []
    for i, (x, y) in enumerate(path):
        x0, y0 = path[max(0, i - 1)]
        x1, y1 = path[min(len(path) - 1, i + 1)]
        dx, dy = x1 - x0, y1 - y0
        n = math.hypot(dx, dy) or 1.0
        nx, ny = -dy / n, dx / n
        w = widths[i] / 2
        left.append((x + nx * w, y + ny * w))
        right.append((x - nx * w, y - ny * w))
    return left + right[::-1]


def horn_path(side):
    """From the shield's upper side outward, then curving up to a point."""
    pts = []
    for i in range(25):
        t = i / 24
        x = 300 - 250 * t + 45 * t * t
        y = 440 - 30 * t - 170 * t * t
        pts.append((x if side < 0 else U - x, y))
    return pts


def _axe_frame(head, tail, side):
    """World coordinates from an axe head's own frame: y runs down the haft, x < 0 is outward."""
    hx, hy = head
    dx, dy = tail[0] - hx, tail[1] - hy
    n = math.hypot(dx, dy)
    dx, dy = dx / n, dy / n
    ox, oy = (-dy, dx) if (-dy) * (hx - U / 2) > 0 else (dy, -dx)
    return lambda x, y: (hx - x * ox + y * dx, hy - x * oy + y * dy)


def axe_head(head, tail, side, inset=0.0):
    """A bearded blade whose curved edge faces outward, with a short spike behind the haft."""
    at = _axe_frame(head, tail, side)
    cx, cy, r = -30.0, 10.0, 140.0 - inset
    pts = [at(-inset * .4, -15 + inset), at(-60, -40 + inset)]
    for i in range(21):
        a = math.radians(222 - 84 * i / 20)
        pts.append(at(cx + r * math.cos(a), cy - r * math.sin(a)))
    pts += [at(-60, 60 - inset), at(-inset * .4, 35 - inset)]
    if not inset:
        pts += [at(35, 18), at(0, -15)]
    return pts


def axe_edge(head, tail, side):
    at = _axe_frame(head, tail, side)
    return [at(-30 + 136 * math.cos(math.radians(a)), 10 - 136 * math.sin(math.radians(a)))
            for a in (218 - 76 * i / 16 for i in range(17))]


def draw_crest(px):
    """The full crest, px pixels square, RGBA on transparency."""
    ss = 4 if px < 256 else 2
    size = px * ss
    s = size / U
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    wh = (size, size)

    # Crossed axes: hafts from the lower corners to the upper ones, heads at the top.
    for side in (-1, 1):
        x0, y0 = (220, 900) if side < 0 else (780, 900)
        x1, y1 = (735, 150) if side < 0 else (265, 150)
        haft = mask_of(wh, lambda d: d.line(scaled([(x0, y0), (x1, y1)], s), fill=255, width=max(1, int(44 * s))))
        paint(img, haft, HAFT)
        grip = mask_of(wh, lambda d: d.line(scaled([(x0, y0), (lerp(x0, x1, .12), lerp(y0, y1, .12))], s),
                                            fill=255, width=max(1, int(50 * s))))
        paint(img, grip, GOLD_DARK)
        paint(img, mask_of(wh, lambda d: d.polygon(scaled(axe_head((x1, y1), (x0, y0), side), s), fill=255)),
              GOLD_DARK)
        paint(img, mask_of(wh, lambda d: d.polygon(scaled(axe_head((x1, y1), (x0, y0), side, 14), s), fill=255)),
              vertical_gradient(wh, IRON_LIGHT, IRON))
        paint(img, mask_of(wh, lambda d: d.line(scaled(axe_edge((x1, y1), (x0, y0), side), s), fill=255,
                                                width=max(1, int(14 * s)))), GOLD_LIGHT)

    # Horns at the shield's sides.
    for side in (-1, 1):
        path = horn_path(side)
        widths = [lerp(96, 8, (i / 24) ** 0.9) for i in range(25)]
        outline = curve_band(path, widths)
        paint(img, mask_of(wh, lambda d: d.polygon(scaled(outline, s), fill=255)),
              vertical_gradient(wh, HORN_TIP, HORN))
        rim = curve_band(path, [w * 0.45 for w in widths])
        paint(img, mask_of(wh, lambda d: d.polygon(scaled(rim, s), fill=255)),
              vertical_gradient(wh, mix(HORN_TIP, HORN, .5), (246, 236, 214)))
        for t in (0.2, 0.36, 0.52):  # ridges
            i = int(t * 24)
            (ax, ay), (bx, by) = outline[i], outline[len(outline) - 1 - i]
            paint(img, mask_of(wh, lambda d: d.line(scaled([(ax, ay), (bx, by)], s), fill=255,
                                                    width=max(1, int(7 * s)))), HORN_TIP)

    # The shield: gold rim, dark iron face.
    paint(img, mask_of(wh, lambda d: d.polygon(scaled(shield_outline(-14), s), fill=255)), GOLD_DARK)
    paint(img, mask_of(wh, lambda d: d.polygon(scaled(shield_outline(0), s), fill=255)),
          vertical_gradient(wh, GOLD_LIGHT, GOLD))
    paint(img, mask_of(wh, lambda d: d.polygon(scaled(shield_outline(30), s), fill=255)),
          vertical_gradient(wh, (44, 41, 50), FACE))
    # Rivets on the rim.
    for x, y in ((300, 265), (700, 265), (300, 505), (700, 505), (500, 265)):
        r = 11
        paint(img, mask_of(wh, lambda d: d.ellipse(scaled([(x - r, y - r), (x + r, y + r)], s), fill=255)),
              GOLD_DARK)

    # The device: a camera body with a viewfinder hump and a big red lens.
    body = [(355, 405), (645, 640)]
    paint(img, mask_of(wh, lambda d: d.rounded_rectangle(scaled([(330, 380), (670, 665)], s),
                                                         radius=int(44 * s), fill=255)), GOLD_DARK)
    paint(img, mask_of(wh, lambda d: d.rounded_rectangle(scaled([(430, 335), (570, 400)], s),
                                                         radius=int(18 * s), fill=255)), GOLD_DARK)
    paint(img, mask_of(wh, lambda d: d.rounded_rectangle(scaled([(445, 350), (555, 410)], s),
                                                         radius=int(12 * s), fill=255)),
          vertical_gradient(wh, IRON_LIGHT, IRON))
    paint(img, mask_of(wh, lambda d: d.rounded_rectangle(scaled(body, s), radius=int(30 * s), fill=255)),
          vertical_gradient(wh, (82, 78, 90), (36, 34, 40)))
    paint(img, mask_of(wh, lambda d: d.ellipse(scaled([(585, 420), (620, 455)], s), fill=255)), GOLD)
    cx, cy = 500, 525
    for r, fill in ((118, GOLD_DARK), (108, (20, 18, 22)), (96, LENS_DARK), (70, LENS)):
        paint(img, mask_of(wh, lambda d: d.ellipse(scaled([(cx - r, cy - r), (cx + r, cy + r)], s), fill=255)),
              fill)
    paint(img, mask_of(wh, lambda d: d.ellipse(scaled([(cx - 30, cy - 30), (cx + 30, cy + 30)], s), fill=255)),
          (150, 24, 18))
    paint(img, mask_of(wh, lambda d: d.ellipse(scaled([(cx - 44, cy - 48), (cx - 12, cy - 16)], s), fill=255)),
          HIGHLIGHT)

    # The red banner across the bottom, its ends folded back.
    for side in (-1, 1):
        tail = [(500 + 250 * side, 735), (500 + 345 * side, 718), (500 + 312 * side, 770),
                (500 + 345 * side, 822), (500 + 250 * side, 815)]
        paint(img, mask_of(wh, lambda d: d.polygon(scaled(tail, s), fill=255)), BANNER_DARK)
    ribbon = []
    for i in range(33):
        t = i / 32
        ribbon.append((lerp(240, 760, t), 700 + 26 * math.sin(t * math.pi)))
    for i in range(32, -1, -1):
        t = i / 32
        ribbon.append((lerp(240, 760, t), 790 + 26 * math.sin(t * math.pi)))
    paint(img, mask_of(wh, lambda d: d.polygon(scaled(ribbon, s), fill=255)),
          vertical_gradient(wh, (214, 58, 47), BANNER))
    for y0 in (708, 782):
        line = [(lerp(250, 750, i / 32), y0 + 26 * math.sin(i / 32 * math.pi)) for i in range(33)]
        paint(img, mask_of(wh, lambda d: d.line(scaled(line, s), fill=255, width=max(1, int(7 * s)))), GOLD)

    return img.resize((px, px), Image.LANCZOS)


def draw_small_crest(px):
    """The crest simplified as the SVG icon has it, for sizes where detail would be mush."""
    ss = 16
    size = px * ss
    s = size / 16
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    def shield(x0, y0, x1, bottom):
        pts = [(x0, y0), (x1, y0), (x1, 8)]
        for i in range(1, 25):
            t = i / 24
            pts.append((lerp(x1, 8, t), lerp(8, bottom, math.sin(t * math.pi / 2))))
        for i in range(23, -1, -1):
            t = i / 24
            pts.append((lerp(x0, 8, t), lerp(8, bottom, math.sin(t * math.pi / 2))))
        return [(x * s, y * s) for x, y in pts]

    d.polygon(shield(2, 1, 14, 15), fill=GOLD + (255,))
    d.polygon(shield(3.5, 2.5, 12.5, 13.5), fill=FACE + (255,))
    for r, c in ((3, LENS_DARK), (1.8, LENS)):
        d.ellipse([(8 - r) * s, (7.5 - r) * s, (8 + r) * s, (7.5 + r) * s], fill=c + (255,))
    d.ellipse([6.7 * s, 6.2 * s, 7.7 * s, 7.2 * s], fill=HIGHLIGHT + (255,))
    return img.resize((px, px), Image.LANCZOS)


SMALL_SVG = (
    '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">'
    '<path d="M2 1h12v7c0 4-3 6-6 7-3-1-6-3-6-7z" fill="#e0b24e"/>'
    '<path d="M3.5 2.5h9v5.5c0 3-2 4.6-4.5 5.5-2.5-.9-4.5-2.5-4.5-5.5z" fill="#17161b"/>'
    '<circle cx="8" cy="7.5" r="3" fill="#7d1510"/>'
    '<circle cx="8" cy="7.5" r="1.8" fill="#ff3b2f"/>'
    '<circle cx="7.2" cy="6.7" r=".5" fill="#ffe2d6"/>'
    "</svg>\n"
)


def png_bytes(img):
    assert img.mode == "RGBA"
    out = io.BytesIO()
    img.save(out, "PNG", optimize=True)
    return out.getvalue()


def ico_bytes(entries):
    """An icon file whose entries are PNG images, as every current browser and system reads."""
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for px, data in entries:
        dirs += struct.pack("<BBBBHHII", px % 256, px % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + dirs + blobs


def font(name, px):
    path = os.path.join(FONT_DIR, name)
    if not os.path.exists(path):
        sys.exit(f"make-control-images: needs {path} (apt-get install -y fonts-dejavu-core)")
    return ImageFont.truetype(path, px)


def draw_text(mask, xy, text, fnt, spacing):
    d = ImageDraw.Draw(mask)
    x, y = xy
    for ch in text:
        d.text((x, y), ch, font=fnt, fill=255)
        x += fnt.getlength(ch) + spacing


def text_width(text, fnt, spacing):
    return sum(fnt.getlength(ch) for ch in text) + spacing * (len(text) - 1)


def draw_hero():
    ss = 2
    W, H = 1600 * ss, 520 * ss
    rnd = random.Random(20240611)

    # Dark ground, lit warm from behind the crest.
    img = vertical_gradient((W, H), (24, 18, 22), BG)
    glow = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    gd = ImageDraw.Draw(glow)
    gd.ellipse([120 * ss, -60 * ss, 760 * ss, 600 * ss], fill=(120, 30, 22, 120))
    gd.ellipse([700 * ss, 120 * ss, 1500 * ss, 420 * ss], fill=(90, 66, 30, 60))
    glow = glow.filter(ImageFilter.GaussianBlur(110 * ss))
    img = Image.alpha_composite(img, glow)

    # Light streaks: long thin diagonal strokes, softened.
    streaks = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    sd = ImageDraw.Draw(streaks)
    for _ in range(26):
        x = rnd.uniform(-200, 1700) * ss
        y = rnd.uniform(-50, 570) * ss
        length = rnd.uniform(260, 900) * ss
        angle = math.radians(rnd.uniform(-22, -14))
        colour = rnd.choice([(243, 207, 126), (240, 87, 75), (238, 228, 212)])
        alpha = int(rnd.uniform(18, 60))
        width = max(1, int(rnd.uniform(1.0, 3.2) * ss))
        sd.line([(x, y), (x + math.cos(angle) * length, y + math.sin(angle) * length)],
                fill=colour + (alpha,), width=width)
    soft = streaks.filter(ImageFilter.GaussianBlur(6 * ss))
    img = Image.alpha_composite(img, soft)
    img = Image.alpha_composite(img, streaks.filter(ImageFilter.GaussianBlur(1 * ss)))

    # Embers.
    embers = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    ed = ImageDraw.Draw(embers)
    for _ in range(70):
        x, y = rnd.uniform(0, W), rnd.uniform(0, H)
        r = rnd.uniform(1.0, 3.0) * ss
        ed.ellipse([x - r, y - r, x + r, y + r], fill=rnd.choice([(255, 120, 60), (243, 207, 126)]) + (
            int(rnd.uniform(40, 150)),))
    img = Image.alpha_composite(img, embers.filter(ImageFilter.GaussianBlur(1.2 * ss)))

    # The crest, with a soft dark shadow under it.
    crest_px = 440 * ss
    crest = draw_crest(crest_px)
    cx, cy = 150 * ss, 40 * ss
    shadow = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    shadow.paste((0, 0, 0, 200), (cx + 10 * ss, cy + 18 * ss), crest.split()[3])
    img = Image.alpha_composite(img, shadow.filter(ImageFilter.GaussianBlur(14 * ss)))
    layer = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    layer.paste(crest, (cx, cy), crest)
    img = Image.alpha_composite(img, layer)

    # The wordmark in gold, a rule with a diamond, and the tagline.
    word = "KORVANE"
    wfont = font("DejaVuSerif-Bold.ttf", 124 * ss)
    wspace = 14 * ss
    ww = text_width(word, wfont, wspace)
    wx, wy = (1095 * ss - ww / 2), 150 * ss
    wmask = Image.new("L", (W, H), 0)
    draw_text(wmask, (wx, wy), word, wfont, wspace)
    shadow = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    shadow.paste((0, 0, 0, 230), (6 * ss, 10 * ss), wmask)
    img = Image.alpha_composite(img, shadow.filter(ImageFilter.GaussianBlur(8 * ss)))
    outline = wmask.filter(ImageFilter.MaxFilter(5))
    paint(img, outline, (74, 50, 18))
    bbox = wmask.getbbox()
    gold = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    band = vertical_gradient((W, bbox[3] - bbox[1]), (255, 230, 160), (176, 124, 40))
    gold.paste(band, (0, bbox[1]))
    paint(img, wmask, gold)

    ry = 328 * ss
    rule = Image.new("L", (W, H), 0)
    rd = ImageDraw.Draw(rule)
    mid = wx + ww / 2
    rd.line([(wx + 4 * ss, ry), (mid - 22 * ss, ry)], fill=200, width=2 * ss)
    rd.line([(mid + 22 * ss, ry), (wx + ww - 4 * ss, ry)], fill=200, width=2 * ss)
    rd.polygon([(mid, ry - 11 * ss), (mid + 11 * ss, ry), (mid, ry + 11 * ss), (mid - 11 * ss, ry)], fill=255)
    paint(img, rule, GOLD)

    tag = "YOUR RAIDS, YOUR GEAR, YOUR GUILD"
    tfont = font("DejaVuSans.ttf", 27 * ss)
    tspace = 5 * ss
    tw = text_width(tag, tfont, tspace)
    tmask = Image.new("L", (W, H), 0)
    draw_text(tmask, (mid - tw / 2, 360 * ss), tag, tfont, tspace)
    paint(img, tmask, (212, 198, 176))

    # Darken the edges a little so the card's border sits on a quiet frame.
    vignette = Image.new("L", (W, H), 0)
    ImageDraw.Draw(vignette).rectangle([0, 0, W, H], outline=255, width=40 * ss)
    vignette = vignette.filter(ImageFilter.GaussianBlur(40 * ss))
    paint(img, Image.eval(vignette, lambda v: v * 150 // 255), BG)

    return img.resize((1600, 520), Image.LANCZOS).convert("RGB")


def write(rel, data):
    path = os.path.join(OUT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{rel}: {len(data)} bytes")


def main():
    png16 = png_bytes(draw_small_crest(16))
    png32 = png_bytes(draw_crest(32))
    png48 = png_bytes(draw_crest(48))
    write("favicon.ico", ico_bytes([(16, png16), (32, png32), (48, png48)]))
    write("favicon.svg", SMALL_SVG.encode())
    write("favicon-32.png", png32)
    write("icon.png", png_bytes(draw_crest(64)))
    out = io.BytesIO()
    draw_hero().save(out, "JPEG", quality=86, progressive=True, optimize=True, subsampling="4:2:0")
    write("art/hero.jpg", out.getvalue())
    if "--preview" in sys.argv:  # a large crest to look at while drawing
        draw_crest(512).save("/tmp/crest-preview.png")


if __name__ == "__main__":
    main()
