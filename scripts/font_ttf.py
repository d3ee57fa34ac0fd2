"""Build step: the packaged plotting font and its licence.

Debian's fonts-inter ships CFF outlines (.otf); the package ships the regular face cut to the
Latin ranges and converted to TrueType outlines (quadratic curves), so that any FreeType or PDF
backend reads it, with the face's OFL licence beside it.

    font_ttf.py SOURCE.otf COPYRIGHT OUT.ttf OUT_LICENCE.txt
"""
import gzip
import sys

from fontTools import subset
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

# Basic Latin, Latin-1, Latin Extended-A and B, general punctuation, currency signs, the minus.
LATIN = [*range(0x20, 0x7F), *range(0xA0, 0x250), *range(0x2000, 0x2070), *range(0x20A0, 0x20C0),
         0x2122, 0x2212]
# The largest distance, in font units, between a cubic curve and its quadratic stand-in.
MAX_ERR = 1.0


def cut_to_latin(font):
    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    sub = subset.Subsetter(options)
    sub.populate(unicodes=LATIN)
    sub.subset(font)


def to_truetype(font):
    order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    quadratic = {}
    for name in order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, MAX_ERR, reverse_direction=True))
        quadratic[name] = pen.glyph()

    font["loca"] = newTable("loca")
    glyf = font["glyf"] = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = quadratic
    del font["CFF "]
    if "VORG" in font:
        del font["VORG"]
    glyf.compile(font)

    # Left side bearings follow the new outlines' extents.
    hmtx = font["hmtx"]
    for name, glyph in glyf.glyphs.items():
        hmtx[name] = (hmtx[name][0], getattr(glyph, "xMin", 0))

    maxp = font["maxp"] = newTable("maxp")
    maxp.tableVersion = 0x00010000
    for field in ("maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs",
                  "maxInstructionDefs", "maxStackElements", "maxSizeOfInstructions",
                  "maxComponentElements"):
        setattr(maxp, field, 0)
    maxp.maxZones = 1
    maxp.compile(font)

    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = order
    font.sfntVersion = "\000\001\000\000"


def ofl_text(copyright_path):
    """The copyright line and the OFL paragraph of a Debian copyright file, as plain text."""
    opener = gzip.open if copyright_path.endswith(".gz") else open
    with opener(copyright_path, "rt", encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    holder = next((l.split(":", 1)[1].strip() for l in lines if l.startswith("Copyright:")), "")
    start = lines.index("License: OFL-1.1")
    body = []
    for line in lines[start + 1:]:
        if not line.startswith(" "):
            break
        body.append("" if line.strip() == "." else line[1:])
    return f"Copyright {holder}\n\nSIL Open Font License, Version 1.1\n\n" + "\n".join(body) + "\n"


def main(source, copyright_path, out_font, out_licence):
    font = TTFont(source)
    cut_to_latin(font)
    to_truetype(font)
    font.save(out_font)
    with open(out_licence, "w", encoding="utf-8") as fh:
        fh.write(ofl_text(copyright_path))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
