// Every graph image the service draws, checked by the outside decoders:
// a year of five-minute samples of every source kind goes through the data
// circle, the ring export of each period becomes a ring-data reply, and
// python3-pil, giflib and ImageMagick must each read back the pixels of the
// image in memory without a warning. The GIFs are kept under
// <build>/artefacts/graphing/ for a look.
#include "services/graphing/circle.h"
#include "services/graphing/clock.h"
#include "services/graphing/gif_writer.h"
#include "services/graphing/keys.h"
#include "services/graphing/render.h"

#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "services/graphing/tests/gif_check.h"

using namespace graphing;

namespace {

// Two tests share one path: feedYear fills a CircleItem from a row of kSources, ringReply exports
// one of its rings as the message drawGraph takes, and writeGif encodes the image. The second test
// skips the feeding and hands drawGraph a reply without records. Each GIF is decoded at once in
// the process and also written to disk, since the outside decoders are given paths. They run once
// at the end of a test over two vectors, files and wants, which must stay in step index by index.
struct Source {
  const char* name;
  unsigned kind;
  EntryKind entry;
  uint32_t unit, series;
  uint32_t total;
};

// The series column must match the slots feedYear fills for that entry kind: three for temp, whose
// fourth slot stays 0, and one for the counters. A total of 0 means none, and ringReply then
// leaves K_TOTAL out.
const Source kSources[] = {
    {"queue", SRC_QUEUE, EntryKind::Traffic, U_BITS, 2, 0},
    {"iface", SRC_IFACE, EntryKind::Traffic, U_BITS, 2, 0},
    {"cpu", SRC_CPU, EntryKind::Counter, U_PERCENT, 1, 0},
    {"ram", SRC_MEMORY, EntryKind::Counter, U_BYTES, 1, 4046848},
    {"hdd", SRC_DISK, EntryKind::Counter, U_BYTES, 1, 61255680},
    {"volt", SRC_VOLT, EntryKind::Volt, U_VOLTS, 4, 0},
    {"temp", SRC_TEMP, EntryKind::Temp, U_DEGREES, 3, 0},
};

const char* const kRingNames[4] = {"daily", "weekly", "monthly", "yearly"};

// A year of samples every 300 s, ending at wall time `end`, with a daily
// swing and a few quiet days.
std::unique_ptr<CircleItem> feedYear(const Source& s, int32_t end, bool bigRates) {
  std::unique_ptr<CircleItem> item(new CircleItem(s.entry));
  const int32_t steps = 365 * 288;
  // Uptime and wall time advance together, so their difference is wall0 - 1000 for each sample;
  // ringReply relies on that when it passes a single offset for a whole ring. The 105120 steps
  // give 105121 samples, the last exactly at `end`.
  const int32_t up0 = 1000, wall0 = end - steps * 300;
  uint64_t in = 0, out = 0;
  for (int32_t i = 0; i <= steps; ++i) {
    int32_t up = up0 + i * 300, wall = wall0 + i * 300;
    double day = sin(i * 2 * M_PI / 288) * 0.5 + 0.5, slow = sin(i * 2 * M_PI / (288 * 40)) * 0.5 + 0.5;
    // Quiet days are day 7, 57, 107 and so on up to 357, eight in the year. Only the traffic rates
    // and the fourth voltage react to them.
    bool quiet = (i / 288) % 50 == 7;
    switch (s.entry) {
      case EntryKind::Traffic: {
        // Bytes per second; the largest rates need the two-record form.
        double scale = bigRates ? 2e9 : 4e6;
        in += uint64_t((quiet ? 0.01 : day * slow + 0.05) * scale * 300);
        out += uint64_t((quiet ? 0.0 : (1 - day) * 0.4 + 0.02) * scale * 300);
        item->addTraffic(up, in, out, wall);
        break;
      }
      case EntryKind::Counter: {
        // With a total the sample stays between 30 and 90 percent of it, so it never passes the
        // total; without one it runs from 0 to 100 as a percentage.
        Record r = {up, {uint32_t(s.total ? s.total * (0.3 + 0.6 * day * slow) : 100 * day * slow), 0, 0, 0}};
        item->addSample(up, r, wall);
        break;
      }
      case EntryKind::Volt: {
        Record r = {up, {uint32_t(1200 + 50 * day), uint32_t(3300 + 60 * slow), uint32_t(5000 - 80 * day),
                         uint32_t(quiet ? 0 : 12000 + 300 * slow)}};
        item->addSample(up, r, wall);
        break;
      }
      case EntryKind::Temp: {
        Record r = {up, {uint32_t(38000 + 9000 * day), uint32_t(52000 + 15000 * day * slow), uint32_t(31000 + 4000 * slow), 0}};
        item->addSample(up, r, wall);
        break;
      }
    }
  }
  return item;
}

zl::message ringReply(const Source& s, const CircleItem& item, unsigned ring) {
  zl::message m;
  vector<uint32_t> data;
  uint32_t n = item.exportRing(ring, item.wallTime - item.upTime, data);
  m.set(K_RING_DATA, data);
  m.set(K_RING_COUNT, n);
  m.set(K_RING_SERIES, s.series);
  m.set(K_RING_WALL, uint32_t(item.wallTime));
  m.set(K_RING_TYPE, s.unit);
  if (s.total) m.set(K_TOTAL, s.total);
  return m;
}

std::string artefactDir() {
  std::string d = std::string(OMB_BUILD_DIR) + "/artefacts";
  // mkdir makes one level at a time, so the parent comes first. The result is ignored because on a
  // second run both directories exist and the call fails with EEXIST.
  mkdir(d.c_str(), 0755);
  d += "/graphing";
  mkdir(d.c_str(), 0755);
  return d;
}

void expectOutsideReadings(const std::vector<gifcheck::ImageFile>& files, const std::vector<std::vector<uint8_t>>& wants) {
  std::vector<std::vector<gifcheck::Reading>> all = gifcheck::outsideDecodersAll(files);
  for (size_t i = 0; i < files.size(); ++i) {
    // A reading without pixels is judged by its failure text alone; the others must also equal the
    // image in memory.
    for (const gifcheck::Reading& r : all[i]) {
      EXPECT_EQ("", r.failure) << files[i].path << ": " << r.decoder;
      if (!r.rgb.empty()) {
        EXPECT_TRUE(r.rgb == wants[i]) << files[i].path << ": " << r.decoder << " pixels differ";
      }
    }
  }
}

TEST(GraphImages, EveryPeriodOfEverySourceKindDecodesAlike) {
  setRecording(true);
  const std::string dir = artefactDir();
  const int32_t end = 1798376400;  // Sun 2026-12-27 13:00
  std::vector<gifcheck::ImageFile> files;
  std::vector<std::vector<uint8_t>> wants;
  for (const Source& s : kSources) {
    for (bool big : {false, true}) {
      if (big && s.entry != EntryKind::Traffic) continue;
      std::unique_ptr<CircleItem> item = feedYear(s, end, big);
      for (unsigned ring = 1; ring <= 4; ++ring) {
        std::string name = std::string(s.name) + (big ? "-fast" : "") + "-" + kRingNames[ring - 1];
        SCOPED_TRACE(name);
        zl::message reply = ringReply(s, *item, ring);
        ASSERT_GT(reply.get(K_RING_COUNT, 0), 300u);
        PaletteImage img = drawGraph(reply, ring, s.kind);
        ASSERT_EQ(500, img.width());
        ASSERT_EQ(170, img.height());
        // Curves were drawn: the series colours show in the plot.
        int inked = 0;
        // Indexes 0 to 2 are white, black and red, so background and calendar lines do not count
        // as ink.
        for (int y = 11; y < 150; ++y)
          for (int x = 106; x < 490; ++x) inked += img.pixel(x, y) >= 3;
        EXPECT_GT(inked, 300);
        string gif;
        writeGif(img, gif);
        // An image has 500 * 170 = 85000 pixels, so staying below 20000 bytes shows that the pixel
        // data really is compressed.
        EXPECT_LT(gif.size(), 20000u);
        std::string path = dir + "/" + name + ".gif";
        testsupport::writeText(path, gifcheck::toStd(gif));
        gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(gif));
        EXPECT_EQ("", d.error);
        EXPECT_TRUE(d.rgb == gifcheck::rgbOf(img));
        files.push_back({path, 500, 170});
        wants.push_back(gifcheck::rgbOf(img));
      }
    }
  }
  expectOutsideReadings(files, wants);
}

TEST(GraphImages, EmptyRingsOfEveryKindDecodeAlike) {
  const std::string dir = artefactDir();
  std::vector<gifcheck::ImageFile> files;
  std::vector<std::vector<uint8_t>> wants;
  for (const Source& s : kSources) {
    for (unsigned ring = 1; ring <= 4; ++ring) {
      SCOPED_TRACE(std::string(s.name) + " " + kRingNames[ring - 1]);
      zl::message m;
      m.set(K_RING_COUNT, 0u);
      m.set(K_RING_SERIES, s.series);
      // This is 2 January 2027, so the weekly and longer windows cross the new year even with
      // nothing to plot.
      m.set(K_RING_WALL, 1798891200u);
      m.set(K_RING_TYPE, s.unit);
      PaletteImage img = drawGraph(m, ring, s.kind);
      ASSERT_EQ(500, img.width());
      string gif;
      writeGif(img, gif);
      std::string path = dir + "/empty-" + s.name + "-" + kRingNames[ring - 1] + ".gif";
      testsupport::writeText(path, gifcheck::toStd(gif));
      gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(gif));
      EXPECT_EQ("", d.error);
      EXPECT_TRUE(d.rgb == gifcheck::rgbOf(img));
      files.push_back({path, 500, 170});
      wants.push_back(gifcheck::rgbOf(img));
    }
  }
  expectOutsideReadings(files, wants);
}

}  // namespace
