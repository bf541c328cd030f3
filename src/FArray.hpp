#pragma once
// A fixed-size array stored first index fastest and indexed from 1, so that formulas read
// as written: v(a, y) is element (a - 1) + N1 * (y - 1).
#include <cstddef>
#include <cstdlib>

#ifndef HHINC_CHECKED_INDEX
#define HHINC_CHECKED_INDEX 0
#endif

namespace hhinc {

template <class T, int N1, int N2 = 1, int N3 = 1>
class FArray {
public:
  static constexpr int size = N1 * N2 * N3;

  T& operator()(int i) { return v_[at(i - 1, size)]; }
  const T& operator()(int i) const { return v_[at(i - 1, size)]; }
  T& operator()(int i, int j) { return v_[offset(i, j, 1)]; }
  const T& operator()(int i, int j) const { return v_[offset(i, j, 1)]; }
  T& operator()(int i, int j, int k) { return v_[offset(i, j, k)]; }
  const T& operator()(int i, int j, int k) const { return v_[offset(i, j, k)]; }

  T* data() { return v_; }
  const T* data() const { return v_; }
  // The contiguous N1 x N2 block of third index k.
  T* plane(int k) { return v_ + static_cast<std::size_t>(at(k - 1, N3)) * N1 * N2; }
  const T* plane(int k) const { return v_ + static_cast<std::size_t>(at(k - 1, N3)) * N1 * N2; }

  void fill(const T& value) {
    for (T& e : v_) e = value;
  }

private:
  static std::size_t at(int zero_based, int extent) {
    if constexpr (HHINC_CHECKED_INDEX) {
      if (zero_based < 0 || zero_based >= extent) std::abort();
    }
    return static_cast<std::size_t>(zero_based);
  }
  static std::size_t offset(int i, int j, int k) {
    return at(i - 1, N1) + static_cast<std::size_t>(N1) * (at(j - 1, N2) + static_cast<std::size_t>(N2) * at(k - 1, N3));
  }

  T v_[size]{};
};

}  // namespace hhinc
