// The panel's two bitmap files: the screenshot of the current frame (a
// 61494-byte 24-bit Windows bitmap) and the start-up logo read at shutdown.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace lcd {

constexpr unsigned kScreenshotBytes = 61494;

// The bitmap file of a frame (61440 bytes in column order).
vector<unsigned char> screenshotBytes(const unsigned char* frame);

enum class ShotResult { Ok, BadName, OpenFailed, WriteFailed };
// Writes the screenshot to the user file `name` (lookupUserFile): created or
// truncated with mode 0600, never through a symbolic link. `path` gets the
// resolved path, `err` the errno of a failed open or write.
ShotResult writeScreenshot(const string& name, const unsigned char* frame, string& path, int& err);

// A logo picture in the frame's column order (width x height x 3, R, G, B).
struct Logo {
  int width = 0;
  int height = 0;
  vector<unsigned char> pixels;
};

// Parses a logo file: "BM", a 24-bit uncompressed picture of at most 160 x 76
// whose header fields agree with the file's size. False (with the reason
// printed) otherwise. `path` only names the file in the lines printed.
bool parseLogo(const unsigned char* data, size_t len, const char* path, Logo& out);
// Reads and parses the logo file at `path` (a real path).
bool loadLogo(const char* path, Logo& out);
// Clears the frame with `background` and puts the logo with its top-left
// pixel at column 80 - width / 2, row 48 - height / 2.
void composeLogo(unsigned char* frame, const Logo& logo, uint32_t background);

}  // namespace lcd
