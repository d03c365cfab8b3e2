// kcNMMatrix: a dense matrix of doubles of any size, with a singular value decomposition.
// The numerical work is done in nmmatrix.cpp; this header stays free of any linear-algebra
// library so that callers compile without one.
#pragma once

#include <vector>

class kcNMMatrix {
 public:
  class Decomposition;

  // Relative tolerance below which a singular value counts as zero (against the largest):
  // far above the roundoff of a decomposition (about 1e-16 times the size), far below any
  // conditioning that still carries information.
  static constexpr double kDefaultRankTolerance = 1e-10;

  kcNMMatrix() = default;  // 0 x 0
  // rows x cols, all elements zero. Negative sizes are kcBadArgument.
  kcNMMatrix(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Element access; an index out of range is an assertion failure.
  double element(int r, int c) const;
  void element(int r, int c, double v);
  double operator()(int r, int c) const { return element(r, c); }
  double& operator()(int r, int c);

  // Product with a column vector of cols() elements (kcBadArgument for another length).
  std::vector<double> operator*(const std::vector<double>& x) const;
  // Matrix product (kcBadArgument when the inner sizes differ).
  kcNMMatrix operator*(const kcNMMatrix& o) const;
  kcNMMatrix transpose() const;
  bool operator==(const kcNMMatrix& o) const = default;

  // Singular value decomposition A = U diag(s) V^T. kcMathError when an element is not
  // finite.
  Decomposition decompose() const;

 private:
  int rows_ = 0;
  int cols_ = 0;
  std::vector<double> a_;  // row-major
};

// The result of kcNMMatrix::decompose for an m x n matrix A, with k = min(m, n):
// k singular values in descending order, U (m x k, orthonormal columns) and the full
// V (n x n, orthogonal), so that A = U diag(s) V(:, 0..k-1)^T. The columns of V past k
// span the null space that a wide matrix always has; their singular value is taken as 0.
class kcNMMatrix::Decomposition {
 public:
  const std::vector<double>& singularValues() const { return s_; }
  const kcNMMatrix& u() const { return u_; }
  const kcNMMatrix& v() const { return v_; }

  // The right singular vector of the smallest singular value, counting the implicit
  // zeros of a wide matrix (so for m < n it is column m of V). On ties, the first such
  // column. kcBadArgument for a matrix without columns.
  std::vector<double> smallestRightSingularVector() const;
  // Number of singular values above relTol times the largest.
  int rank(double relTol = kDefaultRankTolerance) const;
  // The minimum-norm least-squares solution x of A x = b (b has m elements): singular
  // values at or below relTol times the largest are treated as zero.
  std::vector<double> solve(const std::vector<double>& b, double relTol = kDefaultRankTolerance) const;

 private:
  friend class kcNMMatrix;
  std::vector<double> s_;
  kcNMMatrix u_;
  kcNMMatrix v_;
};
