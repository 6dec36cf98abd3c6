// Execution contexts of the CPU device layer's fibers, and the switch
// between them.
//
// A switch is an inline sequence in the frame that waits: it records where
// that frame's stack and frame pointers stand and where it resumes, then
// loads the same three words of the context it goes to. Every other register
// is declared clobbered, so the compiler keeps what it still needs in the
// frame, as it does around a call, and nothing else is saved. The jump is an
// indirect jump, never a return: the threads of a block wait at the same
// barrier, so it goes to the same place every time and is predicted, where a
// return to another stack would always be mispredicted.
//
// The floating-point control state (MXCSR, x87 control word) is not switched:
// every context of a worker runs with the worker's.
#pragma once

#if !defined(__x86_64__)
#error "the CPU device layer switches fibers on x86-64 only"
#endif

namespace hostdev::detail {

// A context that is not running: its stack pointer, its frame pointer and
// the address it resumes at. A null stack pointer marks no context.
struct Context {
  void* sp = nullptr;
  void* bp = nullptr;
  const void* ip = nullptr;
};

// Parks the running context in `save` and resumes `target`; returns when
// another context resumes `save`.
__attribute__((always_inline)) inline void switch_context(Context* save,
                                                          const Context* target) noexcept {
  asm volatile(
      "leaq 1f(%%rip), %%rax\n\t"
      "movq %%rax, 16(%0)\n\t"
      "movq %%rsp, 0(%0)\n\t"
      "movq %%rbp, 8(%0)\n\t"
      "movq 8(%1), %%rbp\n\t"
      "movq 0(%1), %%rsp\n\t"
      "jmpq *16(%1)\n"
      "1:\n\t"
#if defined(__CET__)
      "endbr64\n\t"
#endif
      : "+D"(save), "+S"(target)
      :
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15",
#if defined(__AVX512F__)
        "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
        "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "k1", "k2", "k3", "k4",
        "k5", "k6", "k7",
#endif
        "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)", "memory", "cc");
}

// A context that starts `entry` on the stack whose (16-byte aligned) top is
// `top`. `entry` must never return: it finds a null return address.
inline Context fresh_context(void* top, void (*entry)() noexcept) noexcept {
  void** return_slot = static_cast<void**>(top) - 1;  // entry sees a call's alignment
  *return_slot = nullptr;
  return Context{return_slot, nullptr, reinterpret_cast<const void*>(entry)};
}

}  // namespace hostdev::detail
