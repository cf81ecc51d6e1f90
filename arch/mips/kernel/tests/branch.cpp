// Branch emulation against the processor: each branch is executed from a
// small code buffer with the same register values, and the emulator must
// name the same resume address, link register and likely result.
#include <asm/cacheflush.h>
#include <asm/entry_regs.h>
#include <asm/traps.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>

extern "C" {
u64 run_branch_buf(u32* buf, u32 rs, u32 rt, u32 t2);
}

namespace {

constexpr u32 T0 = 8, T1 = 9, T2 = 10, RA = 31;
constexpr u32 kRaSentinel = 0x1234;
constexpr u32 kTargetWord = 6;  // branch offset 5 from the delay slot

// The buffer: the branch, its delay slot, the fall-through landing (v0 = 1)
// and the target landing (v0 = 2); both report ra in v1 and return via s0.
alignas(64) u32 code[16];

constexpr u32 i_type(u32 op, u32 rs, u32 rt, u32 imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff); }
constexpr u32 ori_v0(u32 v) { return i_type(13, 0, 2, v); }
constexpr u32 MOVE_V1_RA = (31u << 21) | (3u << 11) | 0x21;  // addu v1, ra, zero
constexpr u32 JR_S0 = (16u << 21) | 8;

void build(u32 branch) {
    const u32 words[] = {branch, 0, ori_v0(1), MOVE_V1_RA, JR_S0, 0, ori_v0(2), MOVE_V1_RA, JR_S0, 0};
    for (u32 i = 0; i < ARRAY_SIZE(words); i++) code[i] = words[i];
    local_flush_icache_range(reinterpret_cast<unsigned long>(code), reinterpret_cast<unsigned long>(code + 16));
}

struct branch_case {
    const char* name;
    u32 insn;  // rs = t0, rt = t1 where the form has them
    bool likely;
};

u32 target() { return reinterpret_cast<u32>(&code[kTargetWord]); }

}  // namespace

KTEST_SUITE(branch_emulation_matches_execution) {
    const u32 off = kTargetWord - 1;
    const u32 j_index = (target() >> 2) & 0x03ffffff;
    const branch_case cases[] = {
        {"beq", i_type(4, T0, T1, off), false},     {"bne", i_type(5, T0, T1, off), false},
        {"blez", i_type(6, T0, 0, off), false},     {"bgtz", i_type(7, T0, 0, off), false},
        {"beql", i_type(20, T0, T1, off), true},    {"bnel", i_type(21, T0, T1, off), true},
        {"blezl", i_type(22, T0, 0, off), true},    {"bgtzl", i_type(23, T0, 0, off), true},
        {"bltz", i_type(1, T0, 0, off), false},     {"bgez", i_type(1, T0, 1, off), false},
        {"bltzl", i_type(1, T0, 2, off), true},     {"bgezl", i_type(1, T0, 3, off), true},
        {"bltzal", i_type(1, T0, 16, off), false},  {"bgezal", i_type(1, T0, 17, off), false},
        {"bltzall", i_type(1, T0, 18, off), true},  {"bgezall", i_type(1, T0, 19, off), true},
        {"bltzal $0", i_type(1, 0, 16, off), false}, {"bgezal $0", i_type(1, 0, 17, off), false},
        {"bgezall $0", i_type(1, 0, 19, off), true},
        {"j", (2u << 26) | j_index, false},         {"jal", (3u << 26) | j_index, false},
        {"jr", (T2 << 21) | 8, false},              {"jalr", (T2 << 21) | (RA << 11) | 9, false},
    };
    // Register values: equal, unequal, and each sign for the compares.
    static constexpr struct {
        s32 rs, rt;
    } values[] = {{-1, -1}, {0, 0}, {1, 1}, {-1, 1}, {0, 7}, {0x7fffffff, -0x7fffffff - 1}};

    for (const branch_case& c : cases) {
        build(c.insn);
        for (const auto& v : values) {
            entry_regs regs = {};
            regs.gpr[T0] = static_cast<u32>(v.rs);
            regs.gpr[T1] = static_cast<u32>(v.rt);
            regs.gpr[T2] = target();
            regs.gpr[RA] = kRaSentinel;
            regs.epc = reinterpret_cast<u32>(code);
            u64 native = run_branch_buf(code, static_cast<u32>(v.rs), static_cast<u32>(v.rt), target());
            u32 path = static_cast<u32>(native), native_ra = static_cast<u32>(native >> 32);
            bool native_taken = path == 2;
            int r = __compute_return_epc_for_insn(&regs, c.insn);

            bool ok = KT_EXPECT(t, path == 1 || path == 2);
            ok &= KT_EXPECT_EQ(t, regs.epc, native_taken ? target() : reinterpret_cast<u32>(&code[2]));
            ok &= KT_EXPECT_EQ(t, regs.gpr[RA], native_ra);
            ok &= KT_EXPECT_EQ(t, r, (c.likely && native_taken) ? 1 : 0);
            if (!ok) pr_err("ktest: branch %s rs=%d rt=%d took path %u\n", c.name, v.rs, v.rt, path);
        }
    }
    // jalr to another register links there, not in ra.
    entry_regs regs = {};
    regs.gpr[T2] = target();
    regs.epc = reinterpret_cast<u32>(code);
    KT_EXPECT_EQ(t, __compute_return_epc_for_insn(&regs, (T2 << 21) | (T1 << 11) | 9), 0);
    KT_EXPECT_EQ(t, regs.gpr[T1], reinterpret_cast<u32>(&code[2]));
}
