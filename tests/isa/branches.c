// Branches and their delay slots. Each case returns 1 when the branch was
// taken (its slot ran), 16 + slot when it fell through: the plain forms
// always run the slot (17), the branch-likely forms annul it when not
// taken (16). The linking forms also report how far past the branch the
// return address points.
#include "isa.h"

#define CASE2(op, a, b)                                              \
    ({                                                               \
        u32 r_;                                                      \
        __asm__ volatile(".set push\n\t.set noreorder\n\t"           \
                         "move %0, $zero\n\t" op " %1, %2, 1f\n\t"   \
                         "addiu %0, %0, 1\n\t"                       \
                         "addiu %0, %0, 16\n"                        \
                         "1:\n\t.set pop"                            \
                         : "=&r"(r_)                                 \
                         : "r"(a), "r"(b));                          \
        r_;                                                          \
    })
#define CASE1(op, a)                                                 \
    ({                                                               \
        u32 r_;                                                      \
        __asm__ volatile(".set push\n\t.set noreorder\n\t"           \
                         "move %0, $zero\n\t" op " %1, 1f\n\t"       \
                         "addiu %0, %0, 1\n\t"                       \
                         "addiu %0, %0, 16\n"                        \
                         "1:\n\t.set pop"                            \
                         : "=&r"(r_)                                 \
                         : "r"(a));                                  \
        r_;                                                          \
    })
// Linking forms: the outcome in the low bits, (ra - branch) << 8 above.
#define LINK1(op, a)                                                       \
    ({                                                                     \
        u32 r_, at_;                                                       \
        __asm__ volatile(".set push\n\t.set noreorder\n\t"                 \
                         "move %0, $zero\n\t"                              \
                         "la %1, 2f\n"                                     \
                         "2:\t" op " %2, 1f\n\t"                           \
                         "addiu %0, %0, 1\n\t"                             \
                         "addiu %0, %0, 16\n"                              \
                         "1:\n\tsubu %1, $ra, %1\n\tsll %1, %1, 8\n\t"     \
                         "or %0, %0, %1\n\t.set pop"                       \
                         : "=&r"(r_), "=&r"(at_)                           \
                         : "r"(a)                                          \
                         : "ra");                                          \
        r_;                                                                \
    })

static const u32 vals[] = {0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0x12345678};
#define N (sizeof vals / sizeof vals[0])

static u32 target(u32 x) { return x * 3 + 1; }

int main(void) {
    put_str("branches\n");
    for (unsigned i = 0; i < N; i++) {
        u32 a = hide(vals[i]);
        for (unsigned j = 0; j < N; j++) {
            u32 b = hide(vals[j]);
            show4("eq", CASE2("beq", a, b), CASE2("bne", a, b), CASE2("beql", a, b), CASE2("bnel", a, b));
        }
        show4("z", CASE1("blez", a), CASE1("bgtz", a), CASE1("bltz", a), CASE1("bgez", a));
        show4("zl", CASE1("blezl", a), CASE1("bgtzl", a), CASE1("bltzl", a), CASE1("bgezl", a));
        show4("al", LINK1("bltzal", a), LINK1("bgezal", a), LINK1("bltzall", a), LINK1("bgezall", a));
    }
    // A register jump and link through a register other than ra.
    u32 (*volatile fp)(u32) = target;
    u32 link, res;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "la %0, 3f\n\t"
                     "move $a0, %2\n\t"
                     "jalr $s0, %3\n\t"
                     "move $ra, $s0\n\t"  // slot: the callee returns through ra
                     "3:\n\tmove %1, $v0\n\t"
                     "subu %0, $s0, %0\n\t"
                     ".set pop"
                     : "=&r"(link), "=&r"(res)
                     : "r"(hide(41)), "r"(fp)
                     : "a0", "a1", "a2", "a3", "v0", "v1", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8",
                       "t9", "s0", "ra", "hi", "lo", "memory");
    show2("jalr", link, res);
    // A counted loop whose branch-likely slot does the loop's work.
    u32 n = hide(10), sum = 0;
    __asm__ volatile(".set push\n\t.set noreorder\n"
                     "1:\taddiu %0, %0, -1\n\t"
                     "bnezl %0, 1b\n\t"
                     "addu %1, %1, %0\n\t"
                     ".set pop"
                     : "+r"(n), "+r"(sum));
    show2("loop", n, sum);
    put_str("done\n");
    return 0;
}
