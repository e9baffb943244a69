#pragma once
// A path against its floor, shared by the C++ benchmarks. The two take turns
// (path first in even rounds, floor first in odd ones, so neither always
// runs first or always on the warmer process), and the figure checks itself: a floor more than
// 5 % slower than its path does more than the path's unavoidable work, and
// is reported as broken instead of giving a ratio. With
// HALVI_BENCH_SELF_CHECK=1 every floor counts as doing its path's work on
// top of its own (each round's path time added to the floor's), so every
// figure must be refused: the check's own check.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace halvi::bench {

// Runs path() and floor() once each, in this round's turn.
template <class P, class F>
void in_turn(int round, P&& path, F&& floor) {
  if (round % 2 == 0) {
    path();
    floor();
  } else {
    floor();
    path();
  }
}

template <class Fn>
double time_us(Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline bool self_check() {
  const char* v = std::getenv("HALVI_BENCH_SELF_CHECK");
  return v && std::strcmp(v, "1") == 0;
}

// One figure: a time per round of each side (any unit, the same for both).
struct Pair {
  std::string name;
  std::vector<double> path, floor;
  void add(double path_time, double floor_time) {
    path.push_back(path_time);
    floor.push_back(self_check() ? floor_time + path_time : floor_time);
  }
  double ratio() const { return median(path) / median(floor); }
  // Slower both in the middle and at best: one disturbed round on a shared
  // machine does not make a floor broken, doing more work does.
  bool broken() const {
    auto best = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); };
    return median(floor) > median(path) * 1.05 && best(floor) > best(path) * 1.05;
  }
};

// `rounds` rounds of path() and floor(), each returning its round's time.
template <class P, class F>
Pair alternate(std::string name, int rounds, P&& path, F&& floor) {
  Pair pair{std::move(name), {}, {}};
  for (int r = 0; r < rounds; ++r) {
    double p = 0, f = 0;
    in_turn(
        r, [&] { p = path(); }, [&] { f = floor(); });
    pair.add(p, f);
  }
  return pair;
}

inline void print_header(const char* unit) {
  if (self_check()) std::printf("self-check: every floor also does its path's work, so every ratio must be refused\n");
  std::printf("%-34s %28s %28s %8s\n", "", ("path, " + std::string(unit) + " median [range]").c_str(),
              ("floor, " + std::string(unit) + " median [range]").c_str(), "ratio");
}

// Prints the medians and ranges and the ratio of the medians, or says the
// floor is broken. `goal` (a ratio, 0 for none) is shown beside it.
// Answers false for a broken floor.
inline bool report(const Pair& p, double goal = 0) {
  auto side = [](const std::vector<double>& v) {
    char buf[96];
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::snprintf(buf, sizeof buf, "%.1f [%.1f-%.1f]", median(v), v.empty() ? 0 : *lo, v.empty() ? 0 : *hi);
    return std::string(buf);
  };
  if (p.broken()) {
    std::printf("%-34s %28s %28s  broken floor: %s's floor is %.0f %% slower than its path\n", p.name.c_str(),
                side(p.path).c_str(), side(p.floor).c_str(), p.name.c_str(),
                (median(p.floor) / median(p.path) - 1) * 100);
    return false;
  }
  std::printf("%-34s %28s %28s %7.2fx", p.name.c_str(), side(p.path).c_str(), side(p.floor).c_str(), p.ratio());
  if (goal > 0) std::printf("  (goal <= %.2fx)", goal);
  std::printf("\n");
  return true;
}

}  // namespace halvi::bench
