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

// The class of one shot as the squared distances decide it, or -1 when they cannot: class 1
// only when strictly nearer to centre 1. They decide only when clearly apart (by far more
// than their rounding) and in the range where squaring neither overflows nor underflows;
// there every accurate modulus, numpy's np.abs among them, orders the two distances alike.
// Near ties, NaN and out-of-range shots are left undecided: numpy's np.abs is dispatched by
// CPU (its SIMD loop for complex doubles is not libm's hypot), so only numpy itself can
// decide them as numpy does.
int clear_class(std::complex<double> sample, std::complex<double> centre0,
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

// The classification part-way: the patterns of the shots the squared distances decide, and
// per qubit the samples they leave undecided, to be decided by the caller (settle) before
// the joint states are counted (count_joint).
struct Marks {
  size_t shots = 0;
  size_t words = 1;
  std::vector<std::uint64_t> patterns;            // shots * words
  std::vector<std::uint64_t> ones;                // per qubit, the decided shots of class 1
  std::vector<std::vector<size_t>> undecided;     // per qubit, sample indices, ascending
};

// Marks every shot of every qubit that clear_class decides and collects the others. A
// qubit with one sample standing for every shot has at most the index 0 undecided.
Marks mark_shots(const std::vector<QubitShots> &qubits, size_t shots);

// Records the classes of qubit `qubit`'s undecided samples: `classes[i]` (0 or 1) for
// `marks.undecided[qubit][i]`. `qubits` is what mark_shots was given.
void settle(Marks &marks, const std::vector<QubitShots> &qubits, size_t qubit,
            const std::int64_t *classes);

struct Classification {
  std::vector<std::uint64_t> ones;  // per qubit, the shots of class 1
  JointCounts joint;
};

// Counts the joint states of fully settled marks. Allocates memory in the order of the shots
// (never 2^n entries): a dense histogram only when it is no larger.
Classification count_joint(Marks &&marks);

// The Euclidean projection of `values` onto {x : sum(x) = 1, x >= 0}, in place; any NaN or
// infinity makes every entry NaN. Sort-based, O(n log n).
void project_onto_simplex(double *values, size_t n);

}  // namespace solvarin::readout
