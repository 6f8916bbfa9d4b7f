// The core library's string, vector and map against libstdc++'s std::string,
// std::vector and std::map on the same data. Each operation is measured as a
// pair "<op>/ours" and "<op>/std"; after the runs a table gives the ratio of
// the two times (ours / std, below 1 is faster).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"

namespace {

// ---- shared data ----

// Random lower-case text; the needle is a slice near the end so a search
// walks almost the whole text.
struct Text {
  std::string hay;
  // Starts at 4096 - 40 = 4056 and is 12 letters long, so a search for it has to pass over roughly
  // 4056 starting positions unless the same letters happen to turn up earlier.
  std::string needle;
  std::vector<std::string> pieces;
  Text() {
    // The fixed seed gives the same letters on every run, so times from separate runs are taken on
    // equal text.
    std::mt19937 rng(1);
    for (int i = 0; i < 4096; ++i)
      hay.push_back(static_cast<char>('a' + rng() % 26));
    needle = hay.substr(hay.size() - 40, 12);
    // A piece starts at 0 to 3999 and is 1 to 16 letters long, so it ends at 4015 at the latest
    // and substr never has to cut it short at the end of the text.
    for (int i = 0; i < 1000; ++i)
      pieces.push_back(hay.substr(rng() % 4000, 1 + rng() % 16));
  }
};
// Built on the first call and then shared. The benchmarks call it before their timed loop, so
// generating the text is not measured.
const Text& text() {
  static const Text t;
  return t;
}

// Keys run from 0 to 999999 and may repeat, so a map filled from them can hold fewer than n
// entries.
std::vector<int> randomKeys(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> v;
  for (int i = 0; i < n; ++i)
    v.push_back(static_cast<int>(rng() % 1000000));
  return v;
}
const std::vector<int>& mapKeys() {
  static const std::vector<int> k = randomKeys(10000, 2);
  return k;
}
// Drawn with another seed from the same million values. The map holds at most 10000 of them, so
// only about 1 probe in 100 is found and the find benchmarks measure mostly misses.
const std::vector<int>& probeKeys() {
  static const std::vector<int> k = randomKeys(1000, 3);
  return k;
}

// ---- string ----

void StringAppendOurs(benchmark::State& st) {
  const Text& t = text();
  for (auto _ : st) {
    // Created inside the loop, so growing from empty and freeing the storage are part of the time,
    // as in the std twin.
    string s;
    for (const std::string& p : t.pieces)
      s.append(p.data(), static_cast<unsigned>(p.size()));
    benchmark::DoNotOptimize(s.data());
  }
}
void StringAppendStd(benchmark::State& st) {
  const Text& t = text();
  for (auto _ : st) {
    std::string s;
    for (const std::string& p : t.pieces)
      s.append(p.data(), p.size());
    benchmark::DoNotOptimize(s.data());
  }
}

// Two long equal-prefix strings: compare walks them to the last byte.
void StringCompareOurs(benchmark::State& st) {
  const std::string& h = text().hay;
  string a(h.data(), static_cast<unsigned>(h.size()));
  string b(a);
  // '~' sorts after every lower-case letter, so the strings agree on the first 4095 bytes and the
  // last one alone decides the result.
  b[b.size() - 1] = '~';
  for (auto _ : st) {
    benchmark::DoNotOptimize(a.compare(b));
    // Makes the compiler assume that memory has changed, so the compare is done again in each
    // iteration instead of once ahead of the loop.
    benchmark::ClobberMemory();
  }
}
void StringCompareStd(benchmark::State& st) {
  std::string a = text().hay;
  std::string b = a;
  b[b.size() - 1] = '~';
  for (auto _ : st) {
    benchmark::DoNotOptimize(a.compare(b));
    benchmark::ClobberMemory();
  }
}

// Short strings as map keys and in sorting: compare of a few bytes.
void StringCompareShortOurs(benchmark::State& st) {
  const Text& t = text();
  std::vector<string> v;
  for (const std::string& p : t.pieces)
    v.emplace_back(p.data(), static_cast<unsigned>(p.size()));
  for (auto _ : st) {
    int sum = 0;
    for (size_t i = 1; i < v.size(); ++i)
      sum += v[i].compare(v[i - 1]);
    benchmark::DoNotOptimize(sum);
  }
}
void StringCompareShortStd(benchmark::State& st) {
  const std::vector<std::string>& v = text().pieces;
  for (auto _ : st) {
    int sum = 0;
    for (size_t i = 1; i < v.size(); ++i) {
      int c = v[i].compare(v[i - 1]);
      // The standard fixes only the sign of compare's result, not its size. Reducing it to -1, 0
      // or 1 keeps the sum of the 999 compares within -999 to 999.
      sum += (c > 0) - (c < 0);
    }
    benchmark::DoNotOptimize(sum);
  }
}

void StringFindOurs(benchmark::State& st) {
  const Text& t = text();
  string h(t.hay.data(), static_cast<unsigned>(t.hay.size()));
  string n(t.needle.data(), static_cast<unsigned>(t.needle.size()));
  for (auto _ : st)
    benchmark::DoNotOptimize(h.find(n.data(), 0, n.size()));
}
void StringFindStd(benchmark::State& st) {
  const Text& t = text();
  for (auto _ : st)
    benchmark::DoNotOptimize(t.hay.find(t.needle));
}

void StringFindCharOurs(benchmark::State& st) {
  const Text& t = text();
  string h(t.hay.data(), static_cast<unsigned>(t.hay.size()));
  // The text has only the letters a to z, so this is the one match: the search looks at 4094
  // characters and stops at index 4093.
  h[h.size() - 3] = '#';
  for (auto _ : st)
    benchmark::DoNotOptimize(h.find('#'));
}
void StringFindCharStd(benchmark::State& st) {
  // A private copy, because the shared text is const and the other benchmarks need it without the
  // '#'.
  std::string h = text().hay;
  h[h.size() - 3] = '#';
  for (auto _ : st)
    benchmark::DoNotOptimize(h.find('#'));
}

// ---- vector ----

void VectorPushBackOurs(benchmark::State& st) {
  for (auto _ : st) {
    vector<int> v;
    // No capacity is reserved beforehand, so regrowth on the way to 10000 elements counts towards
    // the time.
    for (int i = 0; i < 10000; ++i)
      v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
}
void VectorPushBackStd(benchmark::State& st) {
  for (auto _ : st) {
    std::vector<int> v;
    for (int i = 0; i < 10000; ++i)
      v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
}

void VectorIterateOurs(benchmark::State& st) {
  vector<int> v;
  for (int k : mapKeys())
    v.push_back(k);
  for (auto _ : st) {
    // 10000 keys of up to 999999 can add up to nearly 10^10, which a 32-bit int could not hold.
    long long sum = 0;
    for (int x : v)
      sum += x;
    benchmark::DoNotOptimize(sum);
  }
}
void VectorIterateStd(benchmark::State& st) {
  std::vector<int> v(mapKeys());
  for (auto _ : st) {
    long long sum = 0;
    for (int x : v)
      sum += x;
    benchmark::DoNotOptimize(sum);
  }
}

// ---- map ----

void MapInsertOurs(benchmark::State& st) {
  const std::vector<int>& keys = mapKeys();
  for (auto _ : st) {
    // A new map for each iteration: later rounds would otherwise insert only keys already present.
    // Its destruction is timed too.
    map<int, int> m;
    for (int k : keys)
      m.insert(pair<int, int>(k, k));
    benchmark::DoNotOptimize(m.size());
  }
}
void MapInsertStd(benchmark::State& st) {
  const std::vector<int>& keys = mapKeys();
  for (auto _ : st) {
    std::map<int, int> m;
    for (int k : keys)
      m.insert(std::pair<int, int>(k, k));
    benchmark::DoNotOptimize(m.size());
  }
}

void MapFindOurs(benchmark::State& st) {
  map<int, int> m;
  for (int k : mapKeys())
    m.insert(pair<int, int>(k, k));
  // Fetched before the loop, so that the first call, which generates the keys, stays out of the
  // measurement.
  const std::vector<int>& probes = probeKeys();
  for (auto _ : st) {
    int hits = 0;
    for (int k : probes)
      hits += m.find(k) != m.end();
    benchmark::DoNotOptimize(hits);
  }
}
void MapFindStd(benchmark::State& st) {
  std::map<int, int> m;
  for (int k : mapKeys())
    m.insert(std::pair<int, int>(k, k));
  const std::vector<int>& probes = probeKeys();
  for (auto _ : st) {
    int hits = 0;
    for (int k : probes)
      hits += m.find(k) != m.end();
    benchmark::DoNotOptimize(hits);
  }
}

void MapIterateOurs(benchmark::State& st) {
  map<int, int> m;
  for (int k : mapKeys())
    m.insert(pair<int, int>(k, k));
  for (auto _ : st) {
    long long sum = 0;
    for (auto it = m.begin(); it != m.end(); ++it)
      sum += it->second;
    benchmark::DoNotOptimize(sum);
  }
}
void MapIterateStd(benchmark::State& st) {
  std::map<int, int> m;
  for (int k : mapKeys())
    m.insert(std::pair<int, int>(k, k));
  for (auto _ : st) {
    long long sum = 0;
    for (auto it = m.begin(); it != m.end(); ++it)
      sum += it->second;
    benchmark::DoNotOptimize(sum);
  }
}

// PAIR(MapFind) registers MapFindOurs as "MapFind/ours" and MapFindStd as "MapFind/std". main
// splits the names at the slash to match the two sides, so both functions must exist and the
// suffixes must stay as they are.
#define PAIR(op)                                    \
  BENCHMARK(op##Ours)->Name(#op "/ours");           \
  BENCHMARK(op##Std)->Name(#op "/std")

PAIR(StringAppend);
PAIR(StringCompare);
PAIR(StringCompareShort);
PAIR(StringFind);
PAIR(StringFindChar);
PAIR(VectorPushBack);
PAIR(VectorIterate);
PAIR(MapInsert);
PAIR(MapFind);
PAIR(MapIterate);

// Prints the usual console output and keeps each run's time per iteration
// for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour and aligned columns are used only on a terminal; redirected output stays free of escape
  // codes.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
  std::vector<std::pair<std::string, double>> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Failed runs and aggregates such as mean or median are left out, so only measured times reach
    // the table.
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times.emplace_back(r.benchmark_name(), r.GetAdjustedRealTime());
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A side that did not run stays at 0. Being a sorted map, it lists the operations by name, not
  // in the order they ran, and with repetitions the last time replaces the earlier ones.
  std::map<std::string, std::pair<double, double>> byOp;
  for (const auto& [name, t] : reporter.times) {
    size_t slash = name.find('/');
    if (slash == std::string::npos)
      continue;
    std::string op = name.substr(0, slash), side = name.substr(slash + 1);
    // rfind with position 0 tests for a prefix, so a name with something more after "ours" or
    // "std" still counts for its side.
    if (side.rfind("ours", 0) == 0)
      byOp[op].first = t;
    else if (side.rfind("std", 0) == 0)
      byOp[op].second = t;
  }
  printf("\n%-20s %14s %14s %8s\n", "operation", "ours (ns)", "std (ns)", "ours/std");
  for (const auto& [op, t] : byOp) {
    // When a filter selects just one side of a pair, the other is 0; the row is then dropped,
    // which also avoids dividing by zero.
    if (t.first > 0 && t.second > 0)
      printf("%-20s %14.1f %14.1f %8.2f\n", op.c_str(), t.first, t.second, t.first / t.second);
  }
  return 0;
}
