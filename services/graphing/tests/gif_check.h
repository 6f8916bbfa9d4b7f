// Test helpers for the GIF files the service writes: a strict in-process
// decoder that checks the file layout and the LZW code stream as a standard
// decoder reads it, and the three outside decoders (python3-pil, giflib's
// gif2rgb and giftext, ImageMagick's identify and convert).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/graphing/palette_image.h"
#include "tests/support/files.h"

namespace gifcheck {

struct Decoded {
  std::string error;  // empty when the file is sound
  int width = 0, height = 0;
  int bits = 0;          // colour table bits
  int minCodeSize = 0;
  unsigned codes = 0;    // codes in the stream, clear and end included
  unsigned clears = 0;
  unsigned longestBlock = 0;
  unsigned blocks = 0;
  std::vector<uint8_t> indices;  // one colour index per pixel
  std::vector<uint8_t> rgb;      // three bytes per pixel
};

// Decodes one GIF87a file written by the service. Anything a careful
// decoder would stop at or warn about is an error: a wrong header, a
// colour table of the wrong size, a code not yet in the table, a table that
// would pass 4096 entries without a clear, a missing end code, pixels
// missing or left over, bytes after the trailer.
inline Decoded decode(const std::string& f) {
  Decoded d;
  size_t p = 0;
  auto need = [&](size_t n) { return p + n <= f.size(); };
  auto u8 = [&]() { return uint8_t(f[p++]); };
  auto u16 = [&]() {
    unsigned v = uint8_t(f[p]) | (uint8_t(f[p + 1]) << 8);
    p += 2;
    return v;
  };
  if (!need(13) || f.compare(0, 6, "GIF87a") != 0) return d.error = "bad signature", d;
  p = 6;
  d.width = int(u16());
  d.height = int(u16());
  unsigned packed = u8();
  if (!(packed & 0x80)) return d.error = "no global colour table", d;
  d.bits = int(packed & 7) + 1;
  if (((packed >> 4) & 7) != (packed & 7)) return d.error = "colour resolution differs from table size", d;
  if (u8() != 0 || u8() != 0) return d.error = "background or aspect not 0", d;
  unsigned entries = 1u << d.bits;
  if (!need(entries * 3)) return d.error = "short colour table", d;
  std::vector<uint8_t> table(f.begin() + long(p), f.begin() + long(p + entries * 3));
  p += entries * 3;
  if (!need(11) || u8() != 0x2c) return d.error = "no image descriptor", d;
  if (u16() != 0 || u16() != 0) return d.error = "image not at 0,0", d;
  if (int(u16()) != d.width || int(u16()) != d.height) return d.error = "image size differs", d;
  if (u8() != 0) return d.error = "image packed byte not 0", d;
  d.minCodeSize = u8();
  if (d.minCodeSize != (d.bits < 2 ? 2 : d.bits)) return d.error = "wrong minimum code size", d;
  std::string data;
  for (;;) {
    if (!need(1)) return d.error = "sub-blocks run past the end", d;
    unsigned len = u8();
    if (len == 0) break;
    if (!need(len)) return d.error = "short sub-block", d;
    data.append(f, p, len);
    p += len;
    ++d.blocks;
    if (len > d.longestBlock) d.longestBlock = len;
  }
  if (!need(1) || u8() != 0x3b) return d.error = "no trailer", d;
  if (p != f.size()) return d.error = "bytes after the trailer", d;

  const unsigned clear = 1u << d.minCodeSize, end = clear + 1;
  std::vector<int> prefix(4096, -1);
  std::vector<uint8_t> suffix(4096, 0), first(4096, 0);
  for (unsigned i = 0; i < clear; ++i) suffix[i] = first[i] = uint8_t(i);
  unsigned width = d.minCodeSize + 1, next = clear + 2;
  int prev = -1;
  size_t bitPos = 0, totalBits = data.size() * 8;
  bool ended = false;
  const size_t pixels = size_t(d.width) * d.height;
  std::vector<uint8_t> stack;
  while (!ended) {
    if (bitPos + width > totalBits) return d.error = "code stream ends without the end code", d;
    unsigned code = 0;
    for (unsigned i = 0; i < width; ++i, ++bitPos)
      code |= unsigned((uint8_t(data[bitPos / 8]) >> (bitPos % 8)) & 1) << i;
    ++d.codes;
    if (d.codes == 1 && code != clear) return d.error = "stream does not start with a clear code", d;
    if (code == clear) {
      width = d.minCodeSize + 1;
      next = clear + 2;
      prev = -1;
      ++d.clears;
      continue;
    }
    if (code == end) {
      ended = true;
      break;
    }
    if (code >= entries && code < clear) return d.error = "pixel code beyond the colour table", d;
    if (prev < 0) {
      if (code >= clear) return d.error = "string code right after a clear", d;
      d.indices.push_back(uint8_t(code));
      prev = int(code);
      continue;
    }
    if (code > next) return d.error = "code not yet in the table", d;
    if (next >= 4096) return d.error = "table full without a clear", d;
    unsigned c = code == next ? unsigned(prev) : code;
    stack.clear();
    if (code == next) stack.push_back(first[prev]);
    while (c >= clear) {
      stack.push_back(suffix[c]);
      c = unsigned(prefix[c]);
    }
    stack.push_back(uint8_t(c));
    prefix[next] = prev;
    suffix[next] = stack.back();
    first[next] = first[prev];
    ++next;
    for (size_t i = stack.size(); i-- > 0;) d.indices.push_back(stack[i]);
    if (d.indices.size() > pixels) return d.error = "more pixels than the image holds", d;
    if (next == (1u << width) && width < 12) ++width;
    prev = int(code);
  }
  if (totalBits - bitPos >= 8) return d.error = "whole bytes after the end code", d;
  if (d.indices.size() != pixels) return d.error = "fewer pixels than the image holds", d;
  if (pixels > (1u << 22)) return d;  // large images: compare the indices
  for (uint8_t i : d.indices) {
    d.rgb.push_back(table[i * 3]);
    d.rgb.push_back(table[i * 3 + 1]);
    d.rgb.push_back(table[i * 3 + 2]);
  }
  return d;
}

inline std::vector<uint8_t> rgbOf(const graphing::PaletteImage& img) {
  std::vector<uint8_t> v;
  v.reserve(size_t(img.width()) * img.height() * 3);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      int i = img.pixel(x, y);
      v.push_back(img.red(i));
      v.push_back(img.green(i));
      v.push_back(img.blue(i));
    }
  return v;
}

inline std::string toStd(const string& s) { return std::string(s.data(), s.size()); }

// Runs a shell command; its exit status, standard output in *out and
// standard error in *err.
inline int run(const std::string& cmd, std::string* out, std::string* err) {
  char dir[] = "/tmp/gifcheck.XXXXXX";
  if (!mkdtemp(dir)) return -1;
  std::string o = std::string(dir) + "/out", e = std::string(dir) + "/err";
  int rc = system(("(" + cmd + ") >" + o + " 2>" + e).c_str());
  if (out) *out = testsupport::readText(o);
  if (err) *err = testsupport::readText(e);
  unlink(o.c_str());
  unlink(e.c_str());
  rmdir(dir);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// tidy's complaints about a page, one per line, without its word on the
// implicit <body> (the pages are fragments a browser completes alike).
inline std::string tidyComplaints(const std::string& err) {
  std::string rest;
  for (size_t b = 0; b < err.size();) {
    size_t e = err.find('\n', b);
    if (e == std::string::npos) e = err.size();
    std::string line = err.substr(b, e - b);
    if (!line.empty() && line.find("Warning: inserting implicit <body>") == std::string::npos) rest += line + "\n";
    b = e + 1;
  }
  return rest;
}

inline bool haveTool(const char* name) {
  return run(std::string("command -v ") + name, nullptr, nullptr) == 0;
}

// One outside decoder's reading of a file.
struct Reading {
  std::string decoder;
  std::string failure;  // empty when it decoded without a word on stderr
  std::vector<uint8_t> rgb;
};

struct ImageFile {
  std::string path;
  int width, height;
};

// Every installed outside decoder's reading of every file (a missing
// decoder gives a failure). Each must succeed without a word on stderr and
// give width * height RGB pixels. python3-pil reads all files in one
// process; the giflib and ImageMagick tools run once per file.
inline std::vector<std::vector<Reading>> outsideDecodersAll(const std::vector<ImageFile>& files) {
  std::vector<std::vector<Reading>> all(files.size());
  auto pixelsOf = [](Reading& r, const std::string& bytes, const ImageFile& f) {
    size_t want = size_t(f.width) * f.height * 3;
    if (bytes.size() != want)
      r.failure = "gave " + std::to_string(bytes.size()) + " bytes for " + std::to_string(want);
    else
      r.rgb.assign(bytes.begin(), bytes.end());
  };
  // Debian's interpreter, which python3-pil belongs to (not one earlier on PATH).
  {
    std::string args, out, err;
    for (const ImageFile& f : files) args += " " + f.path;
    int rc = -1;
    if (haveTool("/usr/bin/python3"))
      rc = run("/usr/bin/python3 -c 'import sys, warnings\nfrom PIL import Image\n"
               "for p in sys.argv[1:]:\n"
               "  try:\n"
               "    with warnings.catch_warnings():\n"
               "      warnings.simplefilter(\"error\")\n"
               "      with Image.open(p) as im:\n"
               "        assert im.format == \"GIF\", im.format\n"
               "        im.load()\n"
               "        with open(p + \".pil\", \"wb\") as o:\n"
               "          o.write(im.convert(\"RGB\").tobytes())\n"
               "        print(\"ok\", im.size[0], im.size[1])\n"
               "  except Exception as e:\n"
               "    print(\"fail\", repr(e).replace(\"\\n\", \" \"))\n"
               "'" + args,
               &out, &err);
    std::vector<std::string> lines;
    for (size_t b = 0; b < out.size();) {
      size_t e = out.find('\n', b);
      if (e == std::string::npos) e = out.size();
      lines.push_back(out.substr(b, e - b));
      b = e + 1;
    }
    for (size_t i = 0; i < files.size(); ++i) {
      Reading r;
      r.decoder = "python3-pil";
      const ImageFile& f = files[i];
      std::string size = "ok " + std::to_string(f.width) + " " + std::to_string(f.height);
      if (rc != 0 || !err.empty())
        r.failure = "exit " + std::to_string(rc) + ": " + err;
      else if (i >= lines.size() || lines[i] != size)
        r.failure = i < lines.size() ? lines[i] : "no answer";
      else
        pixelsOf(r, testsupport::readText(f.path + ".pil"), f);
      unlink((f.path + ".pil").c_str());
      all[i].push_back(r);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const ImageFile& f = files[i];
    const std::string w = std::to_string(f.width), h = std::to_string(f.height);
    auto tool = [&](const char* name, const char* bin, const std::string& cmd, const std::string& rgbFile,
                    const std::string& mustSay) {
      Reading r;
      r.decoder = name;
      std::string out, err;
      if (!haveTool(bin)) {
        r.failure = std::string(bin) + " not installed";
      } else {
        int rc = run(cmd, &out, &err);
        if (rc != 0 || !err.empty())
          r.failure = "exit " + std::to_string(rc) + ": " + err;
        else if (!mustSay.empty() && out.find(mustSay) == std::string::npos)
          r.failure = "does not say \"" + mustSay + "\": " + out;
        else if (!rgbFile.empty())
          pixelsOf(r, testsupport::readText(rgbFile), f);
        if (!rgbFile.empty()) unlink(rgbFile.c_str());
      }
      all[i].push_back(r);
    };
    tool("gif2rgb", "gif2rgb", "gif2rgb -1 -o " + f.path + ".g2r " + f.path, f.path + ".g2r", "");
    tool("convert", "convert", "convert " + f.path + " rgb:" + f.path + ".im", f.path + ".im", "");
    tool("giftext", "giftext", "giftext " + f.path, "", "Left = 0, Top = 0, Width = " + w + ", Height = " + h);
    tool("identify", "identify", "identify -regard-warnings " + f.path, "", "GIF " + w + "x" + h);
  }
  return all;
}

// The readings of one file.
inline std::vector<Reading> outsideDecoders(const std::string& path, int width, int height) {
  return outsideDecodersAll({ImageFile{path, width, height}})[0];
}

}  // namespace gifcheck
