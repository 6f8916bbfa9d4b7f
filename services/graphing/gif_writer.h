// graphing::writeGif: a PaletteImage as a GIF87a file.
//
// The code stream uses run-length coding inside GIF's LZW format: the
// writer never builds a string table of its own, it emits codes that make
// any standard decoder build strings of one repeated colour (the scheme of
// the freely published miGIF compressor). Runs of one colour, which is what
// a graph mostly is, cost a few codes each.
#pragma once

#include "core/string.h"
#include "services/graphing/palette_image.h"

namespace graphing {

// Appends the GIF file of the image to out.
void writeGif(const PaletteImage& image, string& out);

// Bits per pixel of the colour table for that many colours (1 to 8).
int gifBitsPerPixel(int colours);

}  // namespace graphing
