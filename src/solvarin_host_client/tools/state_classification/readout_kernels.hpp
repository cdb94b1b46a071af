// The heavy paths of readout analysis in plain C++: classifying IQ shots by nearest centre,
// counting joint states sparsely and projecting onto probability vectors. No Python types
// cross this interface; the callers release the GIL around these calls.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace solvarin::readout {

// One qubit's shots: `count` samples `stride` elements apart (a count of 1 stands for every
// shot), and its two class centres.
struct QubitShots {
  const std::complex<double> *samples;
  std::ptrdiff_t stride;
  size_t count;
  std::complex<double> centre0;
  std::complex<double> centre1;
};

// The class of one shot, exactly as numpy's argmin over np.abs of the two differences
// decides it: class 1 only when strictly nearer to centre 1, a NaN distance counting as the
// smaller (the first NaN wins, as in argmin). Squared distances decide when they are clearly
// apart; near ties are decided by std::hypot, the modulus numpy itself takes.
int nearest_centre(std::complex<double> sample, std::complex<double> centre0,
                   std::complex<double> centre1);

// The observed joint states of `shots` shots, ascending by joint index, with their counts.
// Qubit p of n is bit n-1-p of the joint index (the first qubit most significant). A pattern
// is `words` 64-bit words, most significant first.
struct JointCounts {
  size_t words = 1;
  std::vector<std::uint64_t> patterns;  // states() * words
  std::vector<std::uint64_t> counts;
  size_t states() const { return counts.size(); }
  // Bit `bit` (0 the least significant) of state `state`.
  bool bit(size_t state, size_t bit) const {
    return (patterns[state * words + words - 1 - bit / 64] >> (bit % 64)) & 1u;
  }
};

struct Classification {
  std::vector<std::uint64_t> ones;  // per qubit, the shots of class 1
  JointCounts joint;
};

// Classifies every shot of every qubit and counts the joint states. Allocates memory in the
// order of the shots (never 2^n entries): a dense histogram only when it is no larger.
Classification classify_shots(const std::vector<QubitShots> &qubits, size_t shots);

// The Euclidean projection of `values` onto {x : sum(x) = 1, x >= 0}, in place; any NaN or
// infinity makes every entry NaN. Sort-based, O(n log n).
void project_onto_simplex(double *values, size_t n);

}  // namespace solvarin::readout
