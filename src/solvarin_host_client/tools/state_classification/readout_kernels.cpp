#include "readout_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace solvarin::readout {

namespace {

// Squared distances decide a shot only when they differ by far more than their rounding
// (a few units in the last place) could explain, and only in the range where squaring
// neither overflows nor loses precision to underflow.
constexpr double kClearlyApart = 1e-9;
constexpr double kSmallestScale = 1e-280;

}  // namespace

// Branch-free but for the rare undecided case: the classes of noisy shots are close to
// random, which a branch per decision would mispredict half the time.
int clear_class(std::complex<double> sample, std::complex<double> centre0,
                std::complex<double> centre1) {
  const double re0 = sample.real() - centre0.real(), im0 = sample.imag() - centre0.imag();
  const double re1 = sample.real() - centre1.real(), im1 = sample.imag() - centre1.imag();
  const double squared0 = re0 * re0 + im0 * im0;
  const double squared1 = re1 * re1 + im1 * im1;
  const double scale = squared0 + squared1;
  const bool decided = (scale < std::numeric_limits<double>::infinity()) &
                       (scale > kSmallestScale) &
                       (std::fabs(squared0 - squared1) > kClearlyApart * scale);
  const int cls = squared1 < squared0;
  return decided ? cls : -1;
}

namespace {

// Marks the decided class-1 shots of one qubit at `bit` of every shot's pattern and collects
// the undecided samples.
std::uint64_t mark_qubit(const QubitShots &qubit, size_t shots, size_t words, size_t bit,
                         std::uint64_t *patterns, std::vector<size_t> &undecided) {
  const size_t word = words - 1 - bit / 64;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (qubit.count == 1) {  // one sample stands for every shot
    const int cls = clear_class(qubit.samples[0], qubit.centre0, qubit.centre1);
    if (cls < 0) undecided.push_back(0);
    if (cls <= 0) return 0;
    for (size_t shot = 0; shot < shots; ++shot) patterns[shot * words + word] |= mask;
    return shots;
  }
  std::uint64_t ones = 0;
  const std::complex<double> *sample = qubit.samples;
  std::uint64_t *pattern = patterns + word;
  for (size_t shot = 0; shot < shots; ++shot, sample += qubit.stride, pattern += words) {
    int cls = clear_class(*sample, qubit.centre0, qubit.centre1);
    if (cls < 0) {
      undecided.push_back(shot);
      cls = 0;
    }
    ones += static_cast<std::uint64_t>(cls);
    *pattern |= static_cast<std::uint64_t>(cls) << (bit % 64);
  }
  return ones;
}

void count_dense(const std::vector<std::uint64_t> &patterns, size_t n, JointCounts &joint) {
  std::vector<std::uint64_t> histogram(size_t{1} << n, 0);
  for (std::uint64_t pattern : patterns) ++histogram[pattern];
  for (size_t state = 0; state < histogram.size(); ++state) {
    if (histogram[state] == 0) continue;
    joint.patterns.push_back(state);
    joint.counts.push_back(histogram[state]);
  }
}

void count_sorted(std::vector<std::uint64_t> &patterns, JointCounts &joint) {
  std::sort(patterns.begin(), patterns.end());
  for (size_t i = 0; i < patterns.size();) {
    size_t j = i;
    while (j < patterns.size() && patterns[j] == patterns[i]) ++j;
    joint.patterns.push_back(patterns[i]);
    joint.counts.push_back(j - i);
    i = j;
  }
}

// Patterns wider than one word: sorted through an index, compared word by word.
void count_wide(const std::vector<std::uint64_t> &patterns, size_t shots, size_t words,
                JointCounts &joint) {
  auto pattern_of = [&](size_t shot) { return patterns.begin() + shot * words; };
  std::vector<size_t> order(shots);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(pattern_of(a), pattern_of(a) + words, pattern_of(b),
                                        pattern_of(b) + words);
  });
  for (size_t i = 0; i < shots;) {
    size_t j = i;
    while (j < shots &&
           std::equal(pattern_of(order[j]), pattern_of(order[j]) + words, pattern_of(order[i]))) {
      ++j;
    }
    joint.patterns.insert(joint.patterns.end(), pattern_of(order[i]), pattern_of(order[i]) + words);
    joint.counts.push_back(j - i);
    i = j;
  }
}

}  // namespace

Marks mark_shots(const std::vector<QubitShots> &qubits, size_t shots) {
  const size_t n = qubits.size();
  Marks marks;
  marks.shots = shots;
  marks.words = n <= 64 ? 1 : (n + 63) / 64;
  // One sample may stand for every shot: `shots` is the caller's and the product can wrap.
  if (shots > marks.patterns.max_size() / marks.words) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  marks.patterns.assign(shots * marks.words, 0);
  marks.ones.reserve(n);
  marks.undecided.resize(n);
  for (size_t p = 0; p < n; ++p) {
    marks.ones.push_back(mark_qubit(qubits[p], shots, marks.words, n - 1 - p,
                                    marks.patterns.data(), marks.undecided[p]));
  }
  return marks;
}

void settle(Marks &marks, const std::vector<QubitShots> &qubits, size_t qubit,
            const std::int64_t *classes) {
  const size_t n = qubits.size(), bit = n - 1 - qubit, words = marks.words;
  const size_t word = words - 1 - bit / 64;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  const std::vector<size_t> &undecided = marks.undecided[qubit];
  const bool every_shot = qubits[qubit].count == 1;
  for (size_t i = 0; i < undecided.size(); ++i) {
    if (classes[i] != 1) continue;
    if (every_shot) {
      for (size_t shot = 0; shot < marks.shots; ++shot) marks.patterns[shot * words + word] |= mask;
      marks.ones[qubit] += marks.shots;
    } else {
      marks.patterns[undecided[i] * words + word] |= mask;
      ++marks.ones[qubit];
    }
  }
}

Classification count_joint(Marks &&marks) {
  const size_t n = marks.ones.size(), shots = marks.shots, words = marks.words;
  Classification result;
  result.ones = std::move(marks.ones);
  result.joint.words = words;
  std::vector<std::uint64_t> patterns = std::move(marks.patterns);
  if (shots == 0) return result;
  if (words == 1 && n < 63 && (size_t{1} << n) <= shots) {
    count_dense(patterns, n, result.joint);
  } else if (words == 1) {
    count_sorted(patterns, result.joint);
  } else {
    count_wide(patterns, shots, words, result.joint);
  }
  return result;
}

void project_onto_simplex(double *values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) {
      std::fill(values, values + n, std::numeric_limits<double>::quiet_NaN());
      return;
    }
  }
  if (n == 0) return;
  std::vector<double> sorted(values, values + n);
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  // The threshold is set by the largest prefix of the sorted values that stays positive
  // after the shift; the condition holds for a prefix, so the last index that meets it wins.
  double prefix = 0.0, shift = 0.0;
  for (size_t j = 0; j < n; ++j) {
    prefix += sorted[j];
    const double candidate = (prefix - 1.0) / static_cast<double>(j + 1);
    if (sorted[j] - candidate > 0.0) shift = candidate;
  }
  for (size_t i = 0; i < n; ++i) values[i] = std::max(values[i] - shift, 0.0);
}

}  // namespace solvarin::readout
