#pragma once
// The floating-point mode of a run: subnormal results flushed to zero, subnormal operands
// read as zero. Rounding and exception masks keep their defaults.

namespace hhinc::fpmode {

// Sets the mode on the calling thread.
void set_flush_to_zero();
// True when the calling thread computes in that mode.
bool flush_to_zero_set();
// Sets the mode on the calling thread only when it is not already set (cheap enough for
// the start of every parallel region).
inline void ensure_flush_to_zero() {
  if (!flush_to_zero_set()) set_flush_to_zero();
}

// For one scope on the calling thread: the mode set (or, with flush false, cleared), and
// the thread's mode before it restored on exit.
class Scope {
public:
  explicit Scope(bool flush = true);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

private:
  unsigned saved_ = 0;
};

}  // namespace hhinc::fpmode
