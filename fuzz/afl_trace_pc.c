// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: every instrumented basic block
// calls __sanitizer_cov_trace_pc(), which records the edge (previous block, this block) in AFL++'s
// shared map the way its own instrumentation does. The comparison hooks of
// -fsanitize-coverage=trace-cmp are AFL++'s runtime's own (afl-compiler-rt.o, CmpLog).
// Built without instrumentation or sanitizers; linked beside afl-compiler-rt.o and libAFLDriver.a.
#include <stdint.h>

#define TARN_AFL_MAP_SIZE (1u << 16)

extern uint8_t* __afl_area_ptr;
// Start of the executable's image: block addresses are taken relative to it, so the same block
// hashes alike in every process even where the image is loaded at a random address.
extern const char __executable_start[];

static __thread uint32_t prev_block;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0) - (uintptr_t)__executable_start;
  // Blocks are a few bytes apart; mixing spreads neighbouring addresses over the whole map.
  uint32_t block = (uint32_t)((pc * 0x9E3779B97F4A7C15ull) >> 48) & (TARN_AFL_MAP_SIZE - 1);
  __afl_area_ptr[block ^ prev_block]++;
  prev_block = block >> 1;
}

// GCC also reports floating-point comparisons; CmpLog has no use for them.
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
