#include "toolkit/std/nmmatrix.h"

// Eigen's internal checks end in abort(), which a host must never see; sizes and finiteness
// are checked here before Eigen is called, and the checks cost several times the work.
#ifndef EIGEN_NO_DEBUG
#define EIGEN_NO_DEBUG
#endif
#include <Eigen/Dense>
#include <cmath>
#include <string>

#include "toolkit/std/exception.h"

namespace {
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

void copyOut(const Eigen::MatrixXd& m, kcNMMatrix& out) {
  out = kcNMMatrix(static_cast<int>(m.rows()), static_cast<int>(m.cols()));
  for (int r = 0; r < out.rows(); ++r)
    for (int c = 0; c < out.cols(); ++c) out(r, c) = m(r, c);
}
}  // namespace

kcNMMatrix::kcNMMatrix(int rows, int cols) : rows_(rows), cols_(cols) {
  if (rows < 0 || cols < 0) throw kcBadArgument("negative matrix size");
  a_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0.0);
}

double kcNMMatrix::element(int r, int c) const {
  kstd_assert_(r >= 0 && r < rows_ && c >= 0 && c < cols_);
  return a_[static_cast<std::size_t>(r) * cols_ + c];
}

void kcNMMatrix::element(int r, int c, double v) { (*this)(r, c) = v; }

double& kcNMMatrix::operator()(int r, int c) {
  kstd_assert_(r >= 0 && r < rows_ && c >= 0 && c < cols_);
  return a_[static_cast<std::size_t>(r) * cols_ + c];
}

std::vector<double> kcNMMatrix::operator*(const std::vector<double>& x) const {
  if (x.size() != static_cast<std::size_t>(cols_))
    throw kcBadArgument("vector length " + std::to_string(x.size()) + " does not match " +
                        std::to_string(cols_) + " matrix columns");
  std::vector<double> y(rows_, 0.0);
  const double* row = a_.data();
  for (int r = 0; r < rows_; ++r, row += cols_) {
    double sum = 0.0;
    for (int c = 0; c < cols_; ++c) sum += row[c] * x[c];
    y[r] = sum;
  }
  return y;
}

kcNMMatrix kcNMMatrix::operator*(const kcNMMatrix& o) const {
  if (cols_ != o.rows_) throw kcBadArgument("matrix product of mismatched sizes");
  kcNMMatrix p(rows_, o.cols_);
  for (int r = 0; r < rows_; ++r)
    for (int k = 0; k < cols_; ++k) {
      double a = a_[static_cast<std::size_t>(r) * cols_ + k];
      if (a == 0.0) continue;
      for (int c = 0; c < o.cols_; ++c) p(r, c) += a * o(k, c);
    }
  return p;
}

kcNMMatrix kcNMMatrix::transpose() const {
  kcNMMatrix t(cols_, rows_);
  for (int r = 0; r < rows_; ++r)
    for (int c = 0; c < cols_; ++c) t(c, r) = (*this)(r, c);
  return t;
}

kcNMMatrix::Decomposition kcNMMatrix::decompose() const {
  for (double x : a_)
    if (!std::isfinite(x)) throw kcMathError("singular value decomposition of a non-finite matrix");
  Decomposition d;
  const int k = rows_ < cols_ ? rows_ : cols_;
  if (k == 0) {
    // Nothing to decompose: every column of the identity is a null vector.
    d.u_ = kcNMMatrix(rows_, 0);
    d.v_ = kcNMMatrix(cols_, cols_);
    for (int i = 0; i < cols_; ++i) d.v_(i, i) = 1.0;
    return d;
  }
  Eigen::Map<const RowMajor> a(a_.data(), rows_, cols_);
  // One-sided Jacobi after a column-pivoting QR: accurate small singular values, which
  // is what rank decisions and null vectors depend on. Thin U keeps tall problems cheap;
  // the full V carries the null space of wide ones.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(Eigen::MatrixXd(a), Eigen::ComputeThinU | Eigen::ComputeFullV);
  d.s_.resize(k);
  for (int i = 0; i < k; ++i) d.s_[i] = svd.singularValues()(i);
  copyOut(svd.matrixU(), d.u_);
  copyOut(svd.matrixV(), d.v_);
  return d;
}

std::vector<double> kcNMMatrix::Decomposition::smallestRightSingularVector() const {
  const int n = v_.cols();
  if (n == 0) throw kcBadArgument("a matrix without columns has no singular vectors");
  const int k = static_cast<int>(s_.size());
  int best = 0;
  if (k < n) {
    // A wide (or empty) matrix: the implicit zero singular values come after the k
    // computed ones, unless a computed one is already zero (then it comes first).
    best = k;
    for (int i = 0; i < k; ++i)
      if (s_[i] == 0.0) {
        best = i;
        break;
      }
  } else {
    // Descending order: the first value equal to the last is the first of the smallest.
    best = k - 1;
    while (best > 0 && s_[best - 1] == s_[k - 1]) --best;
  }
  std::vector<double> out(n);
  for (int i = 0; i < n; ++i) out[i] = v_(i, best);
  return out;
}

int kcNMMatrix::Decomposition::rank(double relTol) const {
  if (s_.empty()) return 0;
  const double limit = relTol * s_[0];
  int r = 0;
  for (double s : s_)
    if (s > limit) ++r;
  return r;
}

std::vector<double> kcNMMatrix::Decomposition::solve(const std::vector<double>& b, double relTol) const {
  const int m = u_.rows();
  const int n = v_.rows();
  if (b.size() != static_cast<std::size_t>(m))
    throw kcBadArgument("right-hand side length does not match the matrix rows");
  std::vector<double> x(n, 0.0);
  const int r = rank(relTol);
  for (int i = 0; i < r; ++i) {
    double c = 0.0;
    for (int j = 0; j < m; ++j) c += u_(j, i) * b[j];
    c /= s_[i];
    for (int j = 0; j < n; ++j) x[j] += c * v_(j, i);
  }
  return x;
}
