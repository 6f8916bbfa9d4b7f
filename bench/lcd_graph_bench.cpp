// Full redraws per second of the panel's interface-graph screen: the grid,
// the time marks, two filled smooth lines of 55 points and the four axis
// labels, drawn by the panel's canvas into a 160 x 128 frame, against the
// same scene drawn with cairo on a 160 x 128 RGB24 surface. One thread; run
// it pinned to one core (bench/lcd_graph_bench.sh).
#include <cairo.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "services/lcd/canvas.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/frame.h"
#include "services/lcd/stats_series.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Two rate series of 55 points, shaped like real traffic.
void fill(lcd::Graph& g) {
  for (int i = 0; i < 55; ++i) {
    zl::message s;
    s.set(zl::u64_id(0), uint64_t(30000000 + 25000000 * sin(i / 5.0) + (i * 7919) % 5000000));
    s.set(zl::u64_id(1), uint64_t(50000000 + 20000000 * cos(i / 7.0) + (i * 104729) % 7000000));
    g.addSample(s);
  }
  g.rescale(0);
}

void rgb(cairo_t* cr, uint32_t c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0,
                        (c >> 24) / 255.0);
}

void cairoScene(cairo_t* cr, const lcd::Graph& g) {
  const int w = 160, h = 128;
  rgb(cr, lcd::color(lcd::kBackground));
  cairo_paint(cr);
  cairo_set_line_width(cr, 1.0);
  rgb(cr, lcd::color(lcd::kGrid));
  int c = (h - 1) / 4;
  for (int i = 1; i <= 4; ++i) {
    cairo_move_to(cr, 0, h - i * c - 1 + 0.5);
    cairo_line_to(cr, w, h - i * c - 1 + 0.5);
  }
  cairo_move_to(cr, 72.5, 0);
  cairo_line_to(cr, 72.5, h);
  cairo_stroke(cr);
  for (const lcd::Series* s : g.series()) {
    const vector<uint64_t>& hist = s->history(1);
    cairo_move_to(cr, 0, h);
    for (size_t i = 0; i < hist.size(); ++i) cairo_line_to(cr, double(i) * 3, double(h - 1 - int(g.scaled(hist[i], h))));
    cairo_line_to(cr, double(hist.size() - 1) * 3, h);
    cairo_close_path(cr);
    rgb(cr, s->fillColor());
    cairo_fill(cr);
    for (size_t i = 0; i < hist.size(); ++i) {
      double y = double(h - 1 - int(g.scaled(hist[i], h)));
      if (i == 0)
        cairo_move_to(cr, 0, y);
      else
        cairo_line_to(cr, double(i) * 3, y);
    }
    rgb(cr, s->line());
    cairo_stroke(cr);
  }
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9.5);
  rgb(cr, lcd::color(lcd::kCommentText));
  char label[32];
  for (int i = 1; i <= 4; ++i) {
    snprintf(label, sizeof(label), "%d%s", i * g.axis().multiplier * 10, "Mbps");
    cairo_move_to(cr, 2, h - i * c + c / 2 - 1);
    cairo_show_text(cr, label);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? atof(argv[1]) : 3.0;
  lcd::Graph g(0, lcd::IntervalSet::get());
  g.addSeries(0, lcd::color(lcd::kTxLine), lcd::color(lcd::kTxFill));
  g.addSeries(1, lcd::color(lcd::kRxLine), lcd::color(lcd::kRxFill));
  fill(g);

  lcd::FontInfo font(1);
  lcd::Canvas canvas(160, 128, lcd::color(lcd::kBackground), &font);
  static unsigned char frame[lcd::kFrameBytes];
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 160, 128);
  cairo_t* cr = cairo_create(surface);
  // The two take turns in slices of 0.2 s, so that both see the same load
  // of the machine over the run.
  unsigned long ours = 0, theirs = 0;
  double oursTime = 0, theirTime = 0;
  while (oursTime < secs || theirTime < secs) {
    double t0 = now(), t1;
    do {
      for (int k = 0; k < 20; ++k) {
        canvas.clear();
        g.draw(canvas, false);
        lcd::clearFrame(frame, lcd::color(lcd::kBackground));
        lcd::drawCanvas(frame, canvas);
        ++ours;
      }
      t1 = now();
    } while (t1 - t0 < 0.2);
    oursTime += t1 - t0;
    t0 = now();
    do {
      for (int k = 0; k < 20; ++k) {
        cairoScene(cr, g);
        cairo_surface_flush(surface);
        ++theirs;
      }
      t1 = now();
    } while (t1 - t0 < 0.2);
    theirTime += t1 - t0;
  }
  double oursRate = double(ours) / oursTime;
  double cairoRate = double(theirs) / theirTime;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);

  printf("interface-graph screen, full redraws per second (one thread, %.1f s each in turns of 0.2 s)\n", secs);
  printf("  lcd canvas   %10.0f\n", oursRate);
  printf("  cairo 1.16   %10.0f\n", cairoRate);
  printf("  ratio        %10.2f\n", oursRate / cairoRate);
  return 0;
}
