// InfoTable: rows of a key, a separator and a value, drawn in clips with a
// marquee for texts wider than their room.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "services/lcd/canvas.h"

namespace lcd {

class FontInfo;

struct Marquee {
  int offset = 0;  // <= 0
  bool left = true;
};

struct InfoRow {
  string key;
  string value;
  bool showKey = true;
  Marquee keyMarquee, valueMarquee;
};

class InfoTable {
 public:
  InfoTable(const FontInfo* valueFont, const FontInfo* keyFont, int keyColumn, const char* separator = ": ");
  ~InfoTable();

  void setRow(const string& key, const string& value, bool showKey = true);
  void clearRows();
  int tableHeight() const;
  int rowCount() const { return int(order_.size()); }
  const InfoRow* row(const string& key) const;
  // Draws the rows in the band (x, y, w, h) of the canvas, then steps the
  // marquees.
  void drawTable(Canvas& canvas, int x, int y, int w, int h);
  void setSingleLine(bool on) { singleLine_ = on; }

 private:
  const FontInfo* valueFont_;
  const FontInfo* keyFont_;
  int keyColumn_;
  string separator_;
  bool singleLine_ = true;
  vector<InfoRow*> order_;
};

}  // namespace lcd
