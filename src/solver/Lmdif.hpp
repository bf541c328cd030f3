#pragma once
// MINPACK's lmdif1 (as cminpack 1.3.6 computes it in double precision, without BLAS or
// LAPACK): the same interface, the same calls of the objective with the same arguments
// and the same results to the last bit, with the QR factorization of the Jacobian
// reorganised for speed. See Lmdif.cpp for how the order of every sum is kept.

namespace hhinc::solver {

// The objective, exactly cminpack's cminpack_func_mn: fills fvec(1..m) at x(1..n); iflag
// is 1 for a function value, 2 for a Jacobian column; a negative return stops the solver.
using cminpack_func_mn = int (*)(void* p, int m, int n, const double* x, double* fvec, int iflag);

// cminpack's lmdif1: minimises the sum of squares of fcn from the estimate in x with
// ftol = xtol = tol, gtol = 0, at most 200 (n + 1) evaluations, forward differences and
// internal scaling. Returns 0 for improper input (n <= 0, m < n, tol < 0, or
// lwa < m n + 5 n + m), the negative value fcn returned if it stopped the solver, or
// termination codes 1..7 (8 reported as 4). On return x holds the estimate and fvec the
// residuals there. iwa (n) and wa (lwa) are work arrays as in cminpack: iwa receives the
// pivoting of the last factorization and wa starts with the scaling factors; the
// Jacobian itself is kept in an internal workspace, allocated once per call.
int lmdif1(cminpack_func_mn fcn, void* p, int m, int n, double* x, double* fvec, double tol, int* iwa, double* wa,
           int lwa);

// The same with work arrays of its own.
int lmdif1(cminpack_func_mn fcn, void* p, int m, int n, double* x, double* fvec, double tol);

// cminpack's enorm: the Euclidean norm of x(1..n), with its scaling of tiny and huge
// components.
double enorm(int n, const double* x);

// The instruction set the factorization's kernels use. automatic picks AVX2 when the
// processor has it, otherwise SSE2 (plain C++ where neither exists). Every choice gives
// the same bits; forcing one is for tests and benchmarks.
enum class Kernels { automatic, avx2, sse2, plain };
// Forces a choice (automatic: back to the processor's best). A choice the processor or
// the build lacks falls back as automatic does; returns what will be used.
Kernels use_kernels(Kernels k);
Kernels kernels_in_use();

}  // namespace hhinc::solver
