/*
 * Changes the SSE control register of the calling thread alone, so each thread that computes must
 * set the mode itself; other targets do nothing.
 */
#include "platform/FpMode.hpp"

#if defined(__x86_64__) || defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace hhinc::fpmode {

#if defined(__x86_64__) || defined(__SSE2__)
namespace {
constexpr unsigned ftz_daz = 0x8000u | 0x0040u;  // MXCSR flush-to-zero | denormals-are-zero
}
void set_flush_to_zero() { _mm_setcsr(_mm_getcsr() | ftz_daz); }
bool flush_to_zero_set() { return (_mm_getcsr() & ftz_daz) == ftz_daz; }
Scope::Scope(bool flush) : saved_(_mm_getcsr()) { _mm_setcsr(flush ? saved_ | ftz_daz : saved_ & ~ftz_daz); }
// Writes back the whole register, so exception flags raised inside the scope are dropped too.
Scope::~Scope() { _mm_setcsr(saved_); }
#else
// Elsewhere the processor's default mode is kept.
void set_flush_to_zero() {}
bool flush_to_zero_set() { return true; }
Scope::Scope(bool) {}
Scope::~Scope() {}
#endif

}  // namespace hhinc::fpmode
