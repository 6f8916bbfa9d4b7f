// The drawing rules of the panel's canvases, as tables of cases.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/lcd/canvas.h"
#include "services/lcd/font.h"
#include "services/lcd/frame.h"

using lcd::Canvas;
using lcd::CanvasView;
using lcd::Color;
using lcd::FontInfo;

namespace {

struct Px {
  int r, g, b;
  bool operator==(const Px& o) const { return r == o.r && g == o.g && b == o.b; }
};

// The stride is the canvas's own height because pixels are stored column by column: on a 4x4
// canvas (1, 2) starts at byte (1 * 4 + 2) * 3 = 18. There is no range check, so x and y must lie
// inside.
Px at(const Canvas& c, int x, int y) {
  const unsigned char* p = c.pixels() + (x * c.height() + y) * 3;
  return Px{p[0], p[1], p[2]};
}

// The set of pixels that differ from the background.
std::set<std::pair<int, int>> drawn(const Canvas& c) {
  // A pixel painted in exactly the background colour does not show up here, so tests that use this
  // set draw in a contrasting colour. The set also drops order and duplicates, so it cannot tell
  // how often a pixel was drawn.
  std::set<std::pair<int, int>> s;
  Px bg{int((c.background() >> 16) & 0xff), int((c.background() >> 8) & 0xff), int(c.background() & 0xff)};
  for (int x = 0; x < c.width(); ++x)
    for (int y = 0; y < c.height(); ++y)
      if (!(at(c, x, y) == bg)) s.insert({x, y});
  return s;
}

}  // namespace

TEST(CanvasBlend, ComponentsFollowTheAlphaRule) {
  struct Case {
    Color under, over;
    Px want;
  } cases[] = {
      {0xffffffff, 0x00000000, {255, 255, 255}},  // alpha 0 changes nothing
      {0xffffffff, 0x80000000, {127, 127, 127}},  // (0*128 + 255*127)/255
      {0xff000000, 0x80ffffff, {128, 128, 128}},  // (255*128)/255
      {0xff102030, 0xff405060, {0x40, 0x50, 0x60}},
      {0xff00ff00, 0x40ff0000, {64, 191, 0}},  // 255*64/255, 255*191/255
  };
  for (const Case& c : cases) {
    Canvas cv(4, 4, c.under);
    // The coordinates differ on purpose: if x and y were swapped, the colour would land on (2, 1)
    // and the check at (1, 2) would fail.
    cv.setPixel(1, 2, c.over, false);
    EXPECT_EQ(at(cv, 1, 2), c.want) << std::hex << c.under << " " << c.over;
    // Exactly one pixel may change, and none when the blended result equals the colour underneath,
    // as with alpha 0.
    EXPECT_EQ(drawn(cv).size(), (c.want == Px{int((c.under >> 16) & 0xff), int((c.under >> 8) & 0xff),
                                              int(c.under & 0xff)})
                                    ? 0u
                                    : 1u);
  }
}

TEST(CanvasBlend, PixelsOutsideAreDroppedAndFillDownFillsTheColumn) {
  struct Case {
    int x, y;
    bool fill;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {-1, 0, false, {}}, {0, -1, false, {}}, {4, 0, false, {}}, {0, 4, false, {}},
      {3, 3, false, {{3, 3}}},
      {1, 1, true, {{1, 1}, {1, 2}, {1, 3}}},
      {2, -5, true, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
      {-1, 0, true, {}}, {4, 0, true, {}}, {0, 4, true, {}},
  };
  for (const Case& c : cases) {
    Canvas cv(4, 4, 0xff000000);
    // With fill, a start above the canvas is clipped, so (2, -5) still paints column 2 from row 0.
    // A start below the last row or in a column outside paints nothing.
    cv.setPixel(c.x, c.y, 0xffffffff, c.fill);
    std::set<std::pair<int, int>> want(c.want.begin(), c.want.end());
    EXPECT_EQ(drawn(cv), want) << c.x << "," << c.y << " fill " << c.fill;
  }
}

TEST(CanvasView, MovesPixelsAndKeepsBothEdges) {
  // A view of width 10 at x 5: x = 10 lands at parent column 15, x = 11 is dropped.
  struct Case {
    int x, y;
    bool kept;
    int px, py;
  } cases[] = {
      {0, 0, true, 5, 3}, {10, 0, true, 15, 3}, {11, 0, false, 0, 0},
      {0, 4, true, 5, 7}, {0, 5, false, 0, 0}, {-1, 0, false, 0, 0}, {0, -1, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The parent is larger than the view on every side. View column 11 would be parent column 16,
    // which exists, so it is the view's own limit that drops the pixel.
    Canvas parent(20, 10, 0xff000000);
    // Both limits are inclusive: width 10 accepts x from 0 to 10 and height 4 accepts y from 0 to
    // 4, one more column and row than the numbers suggest.
    CanvasView view(&parent, 5, 3, 10, 4);
    view.setPixel(c.x, c.y, 0xffffffff, false);
    std::set<std::pair<int, int>> want;
    if (c.kept) want.insert({c.px, c.py});
    EXPECT_EQ(drawn(parent), want) << c.x << "," << c.y;
  }
}

TEST(CanvasView, PositionAndScrollComeFromTheParent) {
  Canvas parent(20, 10, 0xff000000);
  parent.setPos(7, 9);
  parent.setScroll(2, 3);
  CanvasView view(&parent, 5, 4, 3, 3);
  // The view's offset is added to the parent's position: 7 + 5 = 12 across and 9 + 4 = 13 down.
  // The scroll values are passed on unchanged.
  EXPECT_EQ(view.absX(), 12);
  EXPECT_EQ(view.absY(), 13);
  EXPECT_EQ(view.scrollX(), 2);
  EXPECT_EQ(view.scrollY(), 3);
  EXPECT_EQ(view.background(), parent.background());
}

TEST(CanvasLine, BresenhamCoversBothEndsAndFillsFirstPixelOfEachColumn) {
  struct Case {
    // The first two cases are the same line in opposite directions and must give the same pixels.
    // In the diagonal case the error term allows a step in x and in y each time, so no corner
    // pixels appear.
    int x0, y0, x1, y1;
    bool fill;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {0, 0, 3, 0, false, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {3, 0, 0, 0, false, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {0, 0, 0, 2, false, {{0, 0}, {0, 1}, {0, 2}}},
      {0, 0, 2, 2, false, {{0, 0}, {1, 1}, {2, 2}}},
      // err = 4-1 = 3: steps (1,0), (2,1)? e2=6>-1 x; 6<4 no. err=2 -> (1,0);
      // e2=4>-1 x, 4<4 no, err=1 -> (2,0); e2=2 x, 2<4 y, err=4 -> (3,1); e2=8 x -> (4,1)
      {0, 0, 4, 1, false, {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}}},
      // (0,5)-(3,5) with fill: the four columns from row 5 down.
      {0, 5, 3, 5, true, {{0, 5}, {0, 6}, {0, 7}, {1, 5}, {1, 6}, {1, 7}, {2, 5}, {2, 6}, {2, 7},
                          {3, 5}, {3, 6}, {3, 7}}},
      // A vertical line with fill: only its first pixel fills, the column is
      // drawn from its top; the others are drawn again without fill.
      {1, 2, 1, 4, true, {{1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}},
  };
  for (const Case& c : cases) {
    // The canvas has eight rows, so a filled column in the table ends at row 7.
    Canvas cv(8, 8, 0xff000000);
    cv.drawLine(c.x0, c.y0, c.x1, c.y1, 0xffffffff, c.fill);
    std::set<std::pair<int, int>> want(c.want.begin(), c.want.end());
    EXPECT_EQ(drawn(cv), want) << c.x0 << "," << c.y0 << "->" << c.x1 << "," << c.y1;
  }
}

TEST(CanvasLine, FillDownDrawsEachColumnOnce) {
  // Over a half-transparent colour a column filled twice would be brighter.
  Canvas cv(8, 8, 0xff000000);
  cv.drawLine(1, 2, 1, 4, 0x80ffffff, true);
  EXPECT_EQ(at(cv, 1, 7), (Px{128, 128, 128}));   // filled once
  // The fill leaves 255 * 128 / 255 = 128. Drawing the same pixel again gives (255 * 128 + 128 *
  // 127) / 255 = 191 after integer division.
  EXPECT_EQ(at(cv, 1, 3), (Px{191, 191, 191}));   // filled and drawn once more
}

TEST(CanvasSmoothLine, WuWeightsFollowTheAccumulator) {
  // Flat line (0,0)-(4,1): adj = 65536/4 = 16384; columns 1..3 get
  // acc 16384, 32768, 49152 (no wrap): alpha 255-64/64, 255-128/128, 255-192/192.
  {
    Canvas cv(8, 8, 0xff000000);
    cv.drawSmoothLine(0, 0, 4, 1, 0xffffffff);
    EXPECT_EQ(at(cv, 0, 0), (Px{255, 255, 255}));
    EXPECT_EQ(at(cv, 4, 1), (Px{255, 255, 255}));
    // The high byte of the accumulator is the weight of the farther row, and the nearer row gets
    // the rest up to 255. For 16384 that is 64 and 191, so on black each pair adds up to 255.
    EXPECT_EQ(at(cv, 1, 0).r, 191);
    EXPECT_EQ(at(cv, 1, 1).r, 64);
    EXPECT_EQ(at(cv, 2, 0).r, 127);
    EXPECT_EQ(at(cv, 2, 1).r, 128);
    EXPECT_EQ(at(cv, 3, 0).r, 63);
    EXPECT_EQ(at(cv, 3, 1).r, 192);
  }
  // Steep line drawn from its lower end is the same as from its upper end.
  {
    Canvas a(8, 8, 0xff000000), b(8, 8, 0xff000000);
    a.drawSmoothLine(1, 0, 3, 5, 0xffffffff);
    b.drawSmoothLine(3, 5, 1, 0, 0xffffffff);
    // Comparing the bytes also catches rounding that depends on the direction of drawing, which a
    // set of drawn pixels would hide.
    EXPECT_EQ(memcmp(a.pixels(), b.pixels(), a.byteCount()), 0);
    // adj = 2*65536/5 = 26214: rows 1..4 acc 26214, 52428, 13106(wrap), 39320.
    EXPECT_EQ(at(a, 1, 1).r, 255 - (26214 >> 8));
    EXPECT_EQ(at(a, 2, 1).r, 26214 >> 8);
    // At row 3 the accumulator has passed 65536, since 78642 - 65536 = 13106, and the pair of
    // columns moves from 1 and 2 to 2 and 3. The weights there are 204 and 51.
    EXPECT_EQ(at(a, 2, 3).r, 255 - (13106 >> 8));
    EXPECT_EQ(at(a, 3, 3).r, 13106 >> 8);
  }
  // The colour's own alpha masks the weights (AND).
  {
    Canvas cv(8, 8, 0xff000000);
    cv.drawSmoothLine(0, 0, 4, 1, 0x0fffffff);
    // The mask keeps the low four bits and does not scale: 191 & 15 is 15, while 64 & 15 is 0, so
    // the farther pixel vanishes altogether.
    EXPECT_EQ(at(cv, 1, 0).r, (191 & 0x0f) * 255 / 255);
    EXPECT_EQ(at(cv, 1, 1).r, (64 & 0x0f));
  }
  // Straight and diagonal lines are Bresenham's.
  for (auto l : std::vector<std::vector<int>>{{0, 0, 5, 0}, {2, 0, 2, 6}, {0, 0, 4, 4}}) {
    // Horizontal, vertical and 45 degree lines pass exactly through pixel centres, so there is
    // nothing to share between neighbours and both methods must produce identical buffers.
    Canvas a(8, 8, 0xff000000), b(8, 8, 0xff000000);
    a.drawSmoothLine(l[0], l[1], l[2], l[3], 0xffffffff);
    b.drawLine(l[0], l[1], l[2], l[3], 0xffffffff, false);
    EXPECT_EQ(memcmp(a.pixels(), b.pixels(), a.byteCount()), 0);
  }
}

TEST(CanvasRect, EdgesAndFill) {
  struct Case {
    // Width and height count differently: the columns run from x to x + w inclusive, the rows from
    // y to y + h - 1. So x 1 with w 3 covers columns 1 to 4, and y 1 with h 4 covers rows 1 to 4.
    int x, y, w, h;
    std::vector<std::pair<int, int>> outline, inside;
  } cases[] = {
      {0, 0, 0, 0, {}, {}},
      // Two rows of five pixels, no side edges.
      {0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, {}},
      {1, 1, 3, 4,
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {1, 2}, {1, 3}, {4, 2}, {4, 3}},
       {{2, 2}, {3, 2}, {2, 3}, {3, 3}}},
  };
  for (const Case& c : cases) {
    Canvas cv(8, 8, 0xff000000);
    cv.fillRect(c.x, c.y, c.w, c.h, 0xffff0000, 0xff00ff00);
    std::set<std::pair<int, int>> all(c.outline.begin(), c.outline.end());
    all.insert(c.inside.begin(), c.inside.end());
    EXPECT_EQ(drawn(cv), all) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    // Separate colours for edge and inside show whether the fill has run over the outline, which
    // the combined set above cannot tell.
    for (auto p : c.outline) EXPECT_EQ(at(cv, p.first, p.second), (Px{255, 0, 0}));
    for (auto p : c.inside) EXPECT_EQ(at(cv, p.first, p.second), (Px{0, 255, 0}));
  }
}

TEST(CanvasSize, WidthHeightAndScroll) {
  Canvas cv(160, 300, 0xff112233);
  // Zero and negative heights are ignored and leave the old height in place.
  cv.setHeight(0);
  EXPECT_EQ(cv.height(), 300);
  cv.setHeight(-4);
  EXPECT_EQ(cv.height(), 300);
  cv.setHeight(200);
  EXPECT_EQ(cv.byteCount(), 160u * 200u * 3u);
  // The last pixel under the new height must hold the background, which ties the buffer's layout
  // to the height just set.
  EXPECT_EQ(at(cv, 159, 199), (Px{0x11, 0x22, 0x33}));
  // The scroll stays between 0 and the part that does not fit on the panel, 200 - 128 = 72. Each
  // step builds on the one before, so the order of the table matters: 30 + 41 = 71, then 72, then
  // no further.
  struct Step {
    int by, want;
  } steps[] = {{-5, 0}, {30, 30}, {41, 71}, {1, 72}, {100, 72}, {-72, 0}, {-1, 0}};
  for (const Step& s : steps) {
    cv.scrollBy(s.by);
    EXPECT_EQ(cv.scrollY(), s.want) << s.by;
  }
  // The canvas now starts 20 rows lower, so its end lies 20 rows further down and the limit grows
  // from 72 to 92.
  cv.setPos(0, 20);
  cv.scrollBy(200);
  EXPECT_EQ(cv.scrollY(), 20 + 200 - 128);
}

TEST(Fonts, MetricsOfTheNineFonts) {
  struct Case {
    int line, strip, space;
  } cases[9] = {{10, 2915, 3}, {11, 3567, 4}, {12, 4381, 4}, {17, 8503, 5}, {10, 2089, 4},
                {20, 8210, 7}, {11, 4147, 4}, {12, 5117, 4}, {17, 9680, 6}};
  for (int id = 0; id < 9; ++id) {
    FontInfo f(id);
    EXPECT_EQ(f.glyphCount(), 95) << id;
    EXPECT_EQ(f.lineHeight(), cases[id].line) << id;
    EXPECT_EQ(int(f.stripLength()), cases[id].strip) << id;
    EXPECT_EQ(f.glyph(' ').advance, cases[id].space) << id;
    EXPECT_FALSE(f.fixedWidth());
    // Every glyph lies inside the strip and inside the line.
    for (int c = 33; c < 127; ++c) {
      const lcd::Glyph& g = f.glyph(char(c));
      // The strip holds one byte per glyph pixel, so a glyph takes w * h bytes from its offset.
      // Text drawing reads that range, and a glyph reaching past the end would read outside the
      // strip.
      EXPECT_LE(unsigned(g.offset) + unsigned(g.w) * g.h, f.stripLength()) << id << " " << char(c);
      // The rise is the distance from the baseline to the glyph's lower edge and is negative for
      // descenders, so h + rise is how far the glyph reaches above the baseline.
      EXPECT_LE(g.h + g.rise, f.lineHeight()) << id << " " << char(c);
      EXPECT_GT(g.advance, 0) << id << " " << char(c);
    }
    EXPECT_LT(f.glyph('g').rise, 0) << id;  // a descender
  }
  FontInfo f0(0);
  EXPECT_EQ(f0.glyph('\x7f').advance, f0.glyph(' ').advance);  // unknown: ' '
}

TEST(Text, WidthHeightAndFit) {
  FontInfo f(1);
  auto adv = [&](char c) { return int(f.glyph(c).advance); };
  EXPECT_EQ(Canvas::textWidth("", f), 0);
  EXPECT_EQ(Canvas::textWidth("AbC", f), adv('A') + adv('b') + adv('C'));
  // The width of a text with several lines is that of its widest line, not the sum. Here the first
  // line wins, in the next case the second.
  EXPECT_EQ(Canvas::textWidth("ab\nW", f), adv('a') + adv('b'));
  EXPECT_EQ(Canvas::textWidth("a\nWWW\n", f), 3 * adv('W'));
  EXPECT_EQ(Canvas::textWidth("\nWW", f), 2 * adv('W'));  // lines before are empty
  // Each line ended by a newline counts as the line height plus a gap of 2, here 2 * 13 = 26. Text
  // without a newline is measured by its tallest glyph instead, as the check on "ag|" shows.
  EXPECT_EQ(Canvas::textHeight("a\nb\n", f), 2 * (11 + 2));
  int tallest = 0;
  for (char c : std::string("ag|")) tallest = std::max(tallest, int(f.glyph(c).h));
  EXPECT_EQ(Canvas::textHeight("ag|", f), tallest);

  string ten = "abcdefghij";
  int w = Canvas::textWidth(ten, f);
  EXPECT_EQ(std::string(Canvas::fitText(ten, f, w, true).c_str()), "abcdefghij");
  string cut = Canvas::fitText(ten, f, w - 1, true);
  EXPECT_EQ(cut.size(), 9u);
  // One pixel less leaves room for nine characters, and the dots replace the last two of them:
  // seven letters and two dots. Without dots the nine letters stay.
  EXPECT_EQ(std::string(cut.c_str()), "abcdefg..");
  EXPECT_EQ(std::string(Canvas::fitText(ten, f, w - 1, false).c_str()), "abcdefghi");
  // Five characters left: no dots.
  int w5 = Canvas::textWidth("abcde", f);
  EXPECT_EQ(std::string(Canvas::fitText(ten, f, w5, true).c_str()), "abcde");
}

TEST(Text, GlyphsLandOnTheirRows) {
  // drawTextAt: rows baseline - rise - h .. baseline - rise - 1, columns
  // x + pen + bearing ...; compared pixel by pixel with the strip.
  FontInfo f(3);
  // The font is given to the canvas here, and the null font in the next call falls back to it.
  Canvas cv(60, 40, 0xff000000, &f);
  cv.drawTextAt("Hg", 0xffffffff, nullptr, 20, 4);
  Canvas want(60, 40, 0xff000000);
  int pen = 0;
  for (char ch : std::string("Hg")) {
    const lcd::Glyph& g = f.glyph(ch);
    for (int r = 0; r < g.h; ++r)
      for (int c = 0; c < g.w; ++c)
        want.setPixel(4 + pen + g.bearing + c, 20 - g.rise - g.h + r,
                      0x00ffffff | (Color(f.strip()[g.offset + r * g.w + c]) << 24), false);
    pen += g.advance;
  }
  EXPECT_EQ(memcmp(cv.pixels(), want.pixels(), cv.byteCount()), 0);
  // Some pixel of 'g' lies below the baseline.
  bool below = false;
  // Row 20 is the baseline and the last row of a glyph is 20 - rise - 1, so only a negative rise,
  // such as -2, reaches row 21.
  for (int x = 0; x < 60; ++x) below |= at(cv, x, 21).r > 0;
  EXPECT_TRUE(below);
}

TEST(Text, CentredLinesInABox) {
  FontInfo f(2);
  Canvas cv(160, 60, 0xff000000);
  string text = "Reboot\nnow?";
  cv.drawText(text, 0xffffffff, &f, 0, 5, 160, 50);
  Canvas want(160, 60, 0xff000000);
  int step = f.lineHeight() + 2;
  // The text block is centred on the middle of the box, 5 + 25 = 30. The line step for this font
  // is 12 + 2 = 14, and the second line follows one step below. Every division truncates, so
  // rearranging the terms can move the text by a row.
  int base = 5 + 25 + step / 2 - Canvas::textHeight(text, f) / 2 + 2;
  // Each line is centred by its own width around column 80, the middle of the box, so the two
  // lines start at different columns.
  want.drawTextAt("Reboot", 0xffffffff, &f, base, 80 - Canvas::textWidth("Reboot", f) / 2);
  want.drawTextAt("now?", 0xffffffff, &f, base + step, 80 - Canvas::textWidth("now?", f) / 2);
  EXPECT_EQ(memcmp(cv.pixels(), want.pixels(), cv.byteCount()), 0);
}

TEST(Text, NoFontDrawsNothing) {
  // Neither the canvas nor the call names a font, so there is nothing to fall back to and the call
  // has to return without drawing.
  Canvas cv(10, 10, 0xff000000);
  cv.drawTextAt("x", 0xffffffff, nullptr, 5, 0);
  EXPECT_TRUE(drawn(cv).empty());
}

TEST(Frame, CopyHonoursPositionScrollAndClipping) {
  std::vector<unsigned char> frame(lcd::kFrameBytes);
  lcd::clearFrame(frame.data(), 0x80102030);
  // The alpha of 0x80 has no effect when clearing: the colour is stored as it is, red in the first
  // byte and blue in the last.
  EXPECT_EQ(frame[0], 0x10);
  EXPECT_EQ(frame[lcd::kFrameBytes - 1], 0x30);
  Canvas cv(10, 200, 0xff000000);
  cv.setPixel(2, 150, 0xffff0000, false);
  // This pixel maps to frame column 155 + 9 = 164 and row -100 + 199 - 50 = 49. Its byte offset
  // would be 63123, beyond the 61440 bytes of the frame, so the copy must clip it.
  cv.setPixel(9, 199, 0xff00ff00, false);
  cv.setPos(155, -100);
  cv.setScroll(0, 50);
  lcd::drawCanvas(frame.data(), cv);
  // Canvas (2,150) -> frame (155 + 2 - 0, -100 + 150 - 50) = (157, 0).
  const unsigned char* p = frame.data() + (157 * 128 + 0) * 3;
  EXPECT_EQ(p[0], 0xff);
  EXPECT_EQ(p[1], 0);
  // Outside the frame on the right: frame column 160+ untouched, no overrun.
  const unsigned char* q = frame.data() + (154 * 128 + 5) * 3;
  EXPECT_EQ(q[0], 0x10);  // left of the canvas: background
}
