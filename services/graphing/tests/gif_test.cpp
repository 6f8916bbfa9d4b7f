// The GIF writer: file layout, the code stream as a standard decoder reads
// it, and the outside decoders' pixels, over a table of images from one
// colour to 256 and from one pixel to the graph size.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "services/graphing/gif_writer.h"
#include "services/graphing/palette_image.h"
#include "services/graphing/tests/gif_check.h"

using graphing::PaletteImage;

namespace {

enum Pattern { Flat, Noise, Stripes, LongRuns, Graphlike };

struct ImageCase {
  const char* name;
  int width, height, colours;
  Pattern pattern;
};

PaletteImage makeImage(const ImageCase& c, unsigned seed) {
  PaletteImage img(c.width, c.height);
  std::mt19937 rng(seed);
  for (int i = 0; i < c.colours; ++i) img.allocateColour(int(rng() & 255), int(rng() & 255), int(rng() & 255));
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      int v = 0;
      switch (c.pattern) {
        case Flat: v = c.colours - 1; break;
        case Noise: v = int(rng() % unsigned(c.colours)); break;
        case Stripes: v = (x / 3 + y) % c.colours; break;
        case LongRuns: v = int((unsigned(y * c.width + x) / (1 + (rng() % 5000))) % unsigned(c.colours)); break;
        case Graphlike: v = (y == 10 || y == 150 || x == 105 || (y > 149 - (x % 97) && x > 105)) ? 1 % c.colours : 0;
      }
      img.setPixel(x, y, v);
    }
  return img;
}

// Mixed runs: a run of random length and colour at a time, so the writer's
// table and clear decisions meet runs of every length.
PaletteImage mixedRuns(int w, int h, int colours, unsigned seed) {
  PaletteImage img(w, h);
  std::mt19937 rng(seed);
  for (int i = 0; i < colours; ++i) img.allocateColour(int(rng() & 255), int(i), int(rng() & 255));
  int colour = 0, left = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (left == 0) {
        unsigned kind = rng() % 4;
        left = kind == 0 ? 1 : kind == 1 ? int(2 + rng() % 10) : kind == 2 ? int(rng() % 300) + 1 : int(rng() % 20000) + 1;
        colour = rng() % 3 == 0 ? colour : int(rng() % unsigned(colours));
      }
      --left;
      img.setPixel(x, y, colour);
    }
  return img;
}

const ImageCase kCases[] = {
    {"one colour graph size", 500, 170, 1, Flat},
    {"no colour at all", 7, 3, 0, Flat},
    {"one pixel", 1, 1, 1, Flat},
    {"two colours noise", 64, 33, 2, Noise},
    {"three colours stripes", 123, 45, 3, Stripes},
    {"five colours noise", 500, 170, 5, Noise},
    {"seven colours graph", 500, 170, 7, Graphlike},
    {"seventeen colours long runs", 500, 170, 17, LongRuns},
    {"sixty-five colours noise", 200, 100, 65, Noise},
    {"all 256 colours noise", 300, 170, 256, Noise},
    {"all 256 colours long runs", 500, 170, 256, LongRuns},
    {"tall one column", 1, 4000, 2, Stripes},
};

TEST(GifWriter, LayoutAndCodeStreamAsAStandardDecoderReadsThem) {
  for (const ImageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    PaletteImage img = makeImage(c, 7);
    string out;
    graphing::writeGif(img, out);
    gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(out));
    ASSERT_EQ("", d.error);
    EXPECT_EQ(c.width, d.width);
    EXPECT_EQ(c.height, d.height);
    int b = 1;
    while ((1 << b) < c.colours) ++b;
    EXPECT_EQ(b, d.bits);
    EXPECT_LE(d.longestBlock, 255u);
    EXPECT_EQ(gifcheck::rgbOf(img), d.rgb);
  }
}

TEST(GifWriter, BitsPerPixelFollowTheColourCount) {
  const struct {
    int colours, bits;
  } table[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {16, 4},
               {17, 5}, {32, 5}, {33, 6}, {64, 6}, {65, 7}, {128, 7}, {129, 8}, {256, 8}};
  for (auto& t : table) {
    PaletteImage img(4, 4);
    for (int i = 0; i < t.colours; ++i) img.allocateColour(i, i, i);
    string out;
    graphing::writeGif(img, out);
    ASSERT_GE(out.size(), 13u + 3u * (1u << t.bits));
    unsigned packed = uint8_t(out[10]);
    EXPECT_EQ(0x80u | unsigned((t.bits - 1) << 4) | unsigned(t.bits - 1), packed) << t.colours << " colours";
    // Colour table: the allocated colours, then zeros up to 2^b entries.
    for (int i = 0; i < (1 << t.bits); ++i) {
      unsigned expect = i < t.colours ? unsigned(i) : 0;
      EXPECT_EQ(expect, uint8_t(out[13 + 3 * i])) << t.colours << " colours, entry " << i;
    }
    EXPECT_EQ(t.bits < 2 ? 2 : t.bits, uint8_t(out[13 + 3 * (1 << t.bits) + 10]));
  }
}

TEST(GifWriter, OneColourImageIsFarShorterThanOneCodePerPixel) {
  PaletteImage img(500, 170);
  img.allocateColour(255, 255, 255);
  string out;
  graphing::writeGif(img, out);
  gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(out));
  ASSERT_EQ("", d.error);
  EXPECT_EQ(1, d.bits);
  EXPECT_EQ(2, d.minCodeSize);
  // 85000 pixels; runs from a clear grow by one pixel per code.
  EXPECT_LT(d.codes, 1000u);
  EXPECT_LT(out.size(), 1500u);
}

// Runs of every length and colour, big enough that the code count passes
// every width step and the table limit many times over: each stream must
// still decode exactly.
TEST(GifWriter, MixedRunsAcrossManyTableLimits) {
  for (int colours : {2, 4, 13, 256}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << colours << " colours, seed " << seed);
      PaletteImage img = mixedRuns(500, 170, colours, seed);
      string out;
      graphing::writeGif(img, out);
      gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(out));
      ASSERT_EQ("", d.error);
      EXPECT_EQ(gifcheck::rgbOf(img), d.rgb);
      EXPECT_GT(d.clears, 1u);
    }
  }
}

// Runs so long that the codes of one run reach the most a decoder's table
// holds between clears: once from a clear, once repeating the table's
// longest string.
TEST(GifWriter, RunsBeyondTheTableLimit) {
  const struct {
    const char* name;
    int w, h, colours, breakAt;  // one pixel of colour 1 after breakAt pixels
  } table[] = {
      // Two colours: each run starts from a clear and passes the limit.
      {"from a clear", 5000, 3500, 2, 5000 * 1750},
      // 256 colours: a short run leaves the table in place, the long run
      // after the lone pixel repeats its longest string up to the limit.
      {"repeating the table's string", 2000, 1000, 256, 30000},
  };
  for (auto& t : table) {
    SCOPED_TRACE(t.name);
    PaletteImage img(t.w, t.h);
    for (int i = 0; i < t.colours; ++i) img.allocateColour(i, i, i);
    img.setPixel(t.breakAt % t.w, t.breakAt / t.w, 1);
    string out;
    graphing::writeGif(img, out);
    gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(out));
    ASSERT_EQ("", d.error);
    ASSERT_EQ(size_t(t.w) * t.h, d.indices.size());
    for (int y = 0; y < t.h; ++y)
      ASSERT_EQ(0, memcmp(img.row(y), d.indices.data() + size_t(y) * t.w, size_t(t.w))) << "row " << y;
    EXPECT_GE(d.clears, 2u);
  }
}

TEST(GifWriter, SubBlockIsWrittenWhenFull) {
  // Noise of 256 colours costs a byte or more per pixel: every sub-block
  // but the last holds exactly 255 bytes.
  PaletteImage img = makeImage({"noise", 100, 50, 256, Noise}, 3);
  string out;
  graphing::writeGif(img, out);
  gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(out));
  ASSERT_EQ("", d.error);
  ASSERT_GT(d.blocks, 10u);
  size_t p = 13 + 3 * 256 + 10 + 1;
  for (unsigned i = 0; i + 1 < d.blocks; ++i) {
    ASSERT_EQ(255u, uint8_t(out[p])) << "block " << i;
    p += 256;
  }
  unsigned last = uint8_t(out[p]);
  EXPECT_GT(last, 0u);
  EXPECT_EQ(0u, uint8_t(out[p + 1 + last]));
  EXPECT_EQ(0x3bu, uint8_t(out[p + 2 + last]));
  EXPECT_EQ(p + 3 + last, out.size());
}

TEST(GifWriter, OutsideDecodersGiveTheSamePixels) {
  char dir[] = "/tmp/gif_test.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::vector<std::pair<std::string, PaletteImage>> images;
  for (const ImageCase& c : kCases)
    if (c.width * c.height <= 500 * 170 && c.width > 1) images.emplace_back(c.name, makeImage(c, 11));
  for (int colours : {2, 6, 40, 256}) images.emplace_back("mixed " + std::to_string(colours), mixedRuns(500, 170, colours, 5));
  std::vector<gifcheck::ImageFile> files;
  for (auto& [name, img] : images) {
    string out;
    graphing::writeGif(img, out);
    std::string path = std::string(dir) + "/" + std::to_string(files.size()) + ".gif";
    testsupport::writeText(path, gifcheck::toStd(out));
    files.push_back({path, img.width(), img.height()});
  }
  std::vector<std::vector<gifcheck::Reading>> all = gifcheck::outsideDecodersAll(files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(images[i].first);
    std::vector<uint8_t> want = gifcheck::rgbOf(images[i].second);
    for (const gifcheck::Reading& r : all[i]) {
      EXPECT_EQ("", r.failure) << r.decoder;
      if (!r.rgb.empty()) {
        EXPECT_TRUE(r.rgb == want) << r.decoder << " pixels differ";
      }
    }
    unlink(files[i].path.c_str());
  }
  rmdir(dir);
}

TEST(PaletteImage, DrawingStaysInsideTheImageAndThePalette) {
  PaletteImage img(20, 160);
  EXPECT_EQ(0, img.allocateColour(1, 2, 3));
  EXPECT_EQ(1, img.allocateColour(1, 2, 3));
  img.setPixel(-1, 0, 1);
  img.setPixel(20, 0, 1);
  img.setPixel(0, 160, 1);
  img.setPixel(3, 3, 2);  // not allocated
  img.setPixel(3, 4, -1);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(0, img.pixel(x, y));
  for (int i = 2; i < 256; ++i) EXPECT_EQ(i, img.allocateColour(i, i, i));
  EXPECT_EQ(-1, img.allocateColour(0, 0, 0));

  // To the base line from above and from below, both ends included.
  img.verticalToBase(2, 140, 1);
  img.verticalToBase(4, 155, 1);
  for (int y = 0; y < 160; ++y) {
    EXPECT_EQ(y >= 140 && y <= 149 ? 1 : 0, img.pixel(2, y)) << y;
    EXPECT_EQ(y >= 149 && y <= 155 ? 1 : 0, img.pixel(4, y)) << y;
  }
}

TEST(PaletteImage, LinesSetBothEnds) {
  const struct {
    int x0, y0, x1, y1;
  } lines[] = {{0, 0, 9, 3}, {9, 3, 0, 0}, {2, 9, 2, 1}, {0, 5, 9, 5}, {5, 5, 5, 5}, {0, 9, 3, 0}};
  for (auto& l : lines) {
    PaletteImage img(10, 10);
    img.allocateColour(0, 0, 0);
    img.allocateColour(1, 1, 1);
    img.drawLine(l.x0, l.y0, l.x1, l.y1, 1);
    EXPECT_EQ(1, img.pixel(l.x0, l.y0));
    EXPECT_EQ(1, img.pixel(l.x1, l.y1));
    // One pixel per step along the longer axis: connected, no gaps.
    int dx = abs(l.x1 - l.x0), dy = abs(l.y1 - l.y0), set = 0;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) set += img.pixel(x, y);
    EXPECT_EQ((dx > dy ? dx : dy) + 1, set);
  }
}

TEST(PaletteImage, TextAdvancesByGlyphWidthForEveryByte) {
  PaletteImage a(40, 13), b(40, 13);
  for (PaletteImage* p : {&a, &b}) {
    p->allocateColour(255, 255, 255);
    p->allocateColour(0, 0, 0);
  }
  a.drawText(0, 0, "A\x01" "B", 1);
  b.drawText(0, 0, "A", 1);
  b.drawText(12, 0, "B", 1);
  // The control byte has a glyph of its own in the face or none; either
  // way "B" lands 12 pixels on.
  for (int y = 0; y < 13; ++y)
    for (int x : {0, 1, 2, 3, 4, 5, 12, 13, 14, 15, 16, 17}) EXPECT_EQ(b.pixel(x, y), a.pixel(x, y)) << x << "," << y;
  // The degree sign for temperatures: a small ring above the middle.
  PaletteImage deg(6, 13);
  deg.allocateColour(255, 255, 255);
  deg.allocateColour(0, 0, 0);
  deg.drawText(0, 0, "\xb0", 1);
  int top = 0, bottom = 0;
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 6; ++x) (y < 7 ? top : bottom) += deg.pixel(x, y);
  EXPECT_GE(top, 4);
  EXPECT_EQ(0, bottom);
}

TEST(PaletteImage, TextTurnedUpReadsFromTheBottom) {
  PaletteImage flat(12, 13), up(13, 12);
  for (PaletteImage* p : {&flat, &up}) {
    p->allocateColour(255, 255, 255);
    p->allocateColour(0, 0, 0);
  }
  flat.drawText(0, 0, "Lk", 1);
  up.drawTextUp(0, 11, "Lk", 1);
  // Turning a quarter turn counter-clockwise: (x, y) goes to (y, 11 - x).
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(flat.pixel(x, y), up.pixel(y, 11 - x)) << x << "," << y;
}

}  // namespace
