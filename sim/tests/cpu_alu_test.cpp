// Instruction classes: each case is a snippet leaving its result in v0.
#include "cpu_harness.h"

namespace sim::test {
namespace {

// One row of the table: a snippet and the value it must leave. The snippet is pasted at the very
// start of the program and falls through into the code that ends the run, so it must not exit by
// itself; a trailing label such as "1:" lands on that appended code.
struct AluCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores only.
    const char* name;
    // Being first in the program, link addresses can be checked as offsets from _start: in
    // jal_links the jump is at 0 and its delay slot at 4, so the link is 8.
    const char* code;
    // Compared as 32 unsigned bits. A row that checks two results packs them into one word:
    // div_truncates has quotient -3 shifted left by 8 and remainder -1 cut to 0xFF, giving
    // 0xFFFFFDFF.
    uint32_t v0;
};

// Each row runs in a fresh fixture object, so a snippet that stores to buf doesn't disturb the
// next one.
class Alu : public MachineTest, public ::testing::WithParamInterface<AluCase> {};

TEST_P(Alu, Computes) {
    // The snippets have no final newline, so the appended text starts with one. buf is
    // little-endian: offsets 0 to 7 hold 0x11, 0x22 up to 0x88, and offsets 8 to 15 are zeroed
    // space for the store cases.
    const AluCase& c = GetParam();
    // v0 is moved to s0: the firmware call that ends the run returns in v0.
    boot(std::string(c.code) + "\n move $s0, $v0\n exit 0\n" +
         ".data\n.align 4\nbuf: .word 0x44332211, 0x88776655, 0, 0\n");
    // A non-zero status means the appended exit was not reached normally, so s0 may hold no result
    // and the comparison is skipped.
    ASSERT_EQ(run(), 0) << c.name;
    EXPECT_EQ(reg(s0), c.v0) << c.name;
}

// The expected values are chosen to tell a wrong variant from the right one. In blezl_bgtzl the
// increments are 1, 4 and 16, so 4 shows that the untaken branch skipped its slot, the taken one
// ran its slot, and the code after it was jumped over. In madd, HI:LO starts as 1:0 and adding -1
// gives 0:0xFFFFFFFF; an unsigned multiply would leave HI at 1 and the xor at 0xFFFFFFFE.
const AluCase kAluCases[] = {
    // Arithmetic and logic
    {"addu_wraps", "li $t0, 0xFFFFFFFF\n addu $v0, $t0, 2", 1},
    {"subu", "li $t0, 5\n li $t1, 7\n subu $v0, $t0, $t1", 0xFFFFFFFE},
    {"addiu_sign_extends", "li $t0, 10\n addiu $v0, $t0, -11", 0xFFFFFFFF},
    {"slt_signed", "li $t0, -1\n li $t1, 1\n slt $v0, $t0, $t1", 1},
    {"sltu_unsigned", "li $t0, -1\n li $t1, 1\n sltu $v0, $t0, $t1", 0},
    {"slti_sltiu", "li $t0, 3\n slti $t1, $t0, -1\n sltiu $t2, $t0, -1\n sll $t2, $t2, 1\n or $v0, $t1, $t2", 2},
    {"andi_zero_extends", "li $t0, -1\n andi $v0, $t0, 0x8001", 0x8001},
    {"lui_ori", "lui $v0, 0x1234\n ori $v0, $v0, 0xABCD", 0x1234ABCD},
    {"nor_xor", "li $t0, 0x0F0F\n li $t1, 0x00FF\n nor $t2, $t0, $t1\n xor $v0, $t2, $t0", 0xFFFFFFFFu ^ 0x0FFF ^ 0x0F0F},
    {"sra_keeps_sign", "li $t0, 0x80000000\n sra $v0, $t0, 4", 0xF8000000},
    {"srl_zero_fills", "li $t0, 0x80000000\n srl $v0, $t0, 4", 0x08000000},
    {"sllv_masks_amount", "li $t0, 1\n li $t1, 33\n sllv $v0, $t0, $t1", 2},
    {"srav", "li $t0, -64\n li $t1, 3\n srav $v0, $t0, $t1", 0xFFFFFFF8},
    {"srlv", "li $t0, 0xF0000000\n li $t1, 28\n srlv $v0, $t0, $t1", 0xF},
    {"movn_moves", "li $t0, 5\n li $t1, 1\n li $v0, 9\n movn $v0, $t0, $t1", 5},
    {"movn_keeps", "li $t0, 5\n li $v0, 9\n movn $v0, $t0, $zero", 9},
    {"movz_moves", "li $t0, 5\n li $v0, 9\n movz $v0, $t0, $zero", 5},
    // Multiply and divide
    {"mult_hi", "li $t0, -2\n li $t1, 3\n mult $t0, $t1\n mfhi $v0", 0xFFFFFFFF},
    {"multu_hi", "li $t0, -2\n li $t1, 3\n multu $t0, $t1\n mfhi $v0", 2},
    {"mul_low", "li $t0, -7\n li $t1, 6\n mul $v0, $t0, $t1", uint32_t(-42)},
    {"div_truncates", "li $t0, -7\n li $t1, 2\n div $zero, $t0, $t1\n mflo $t2\n mfhi $t3\n sll $t2, $t2, 8\n andi $t3, $t3, 0xFF\n or $v0, $t2, $t3", (uint32_t(-3) << 8) | 0xFF},
    {"divu", "li $t0, 100\n li $t1, 7\n divu $zero, $t0, $t1\n mflo $t2\n mfhi $t3\n sll $t2, $t2, 8\n or $v0, $t2, $t3", (14u << 8) | 2},
    {"div_min_by_minus_one", "li $t0, 0x80000000\n li $t1, -1\n div $zero, $t0, $t1\n mflo $v0", 0x80000000},
    {"madd", "li $t0, 0\n mtlo $t0\n li $t0, 1\n mthi $t0\n li $t0, -1\n li $t1, 1\n madd $t0, $t1\n mfhi $t2\n mflo $t3\n xor $v0, $t2, $t3", 0xFFFFFFFF},
    {"maddu_carry", "li $t0, 0xFFFFFFFF\n mtlo $t0\n mthi $zero\n li $t1, 1\n maddu $t0, $t1\n mfhi $v0", 1},
    {"msub", "mtlo $zero\n mthi $zero\n li $t0, 3\n li $t1, 4\n msub $t0, $t1\n mflo $v0", uint32_t(-12)},
    {"msubu_borrow", "mtlo $zero\n mthi $zero\n li $t0, 1\n msubu $t0, $t0\n mfhi $v0", 0xFFFFFFFF},
    {"clz", "li $t0, 0x00010000\n clz $v0, $t0", 15},
    {"clz_zero", "clz $v0, $zero", 32},
    {"clo", "li $t0, 0xFFF00000\n clo $v0, $t0", 12},
    {"clo_all_ones", "li $t0, -1\n clo $v0, $t0", 32},
    // Loads and stores
    {"lb_sign", "la $t0, buf\n li $t1, 0x80\n sb $t1, 8($t0)\n lb $v0, 8($t0)", 0xFFFFFF80},
    {"lbu", "la $t0, buf\n lbu $v0, 3($t0)", 0x44},
    {"lh_sign", "la $t0, buf\n li $t1, 0x8000\n sh $t1, 8($t0)\n lh $v0, 8($t0)", 0xFFFF8000},
    {"lhu", "la $t0, buf\n lhu $v0, 6($t0)", 0x8877},
    {"lwl_offset1", "la $t0, buf\n li $v0, 0xAABBCCDD\n lwl $v0, 1($t0)", 0x2211CCDD},
    {"lwr_offset1", "la $t0, buf\n li $v0, 0xAABBCCDD\n lwr $v0, 1($t0)", 0xAA443322},
    {"lwl_lwr_unaligned_word", "la $t0, buf\n lwl $v0, 5($t0)\n lwr $v0, 2($t0)", 0x66554433},
    {"swl_offset2", "la $t0, buf\n li $t1, 0xAABBCCDD\n swl $t1, 2($t0)\n lw $v0, 0($t0)", 0x44AABBCC},
    {"swr_offset2", "la $t0, buf\n li $t1, 0xAABBCCDD\n swr $t1, 2($t0)\n lw $v0, 0($t0)", 0xCCDD2211},
    {"swl_swr_unaligned_word", "la $t0, buf\n li $t1, 0xA1B2C3D4\n swl $t1, 6($t0)\n swr $t1, 3($t0)\n lw $t2, 0($t0)\n lw $t3, 4($t0)\n srl $t2, $t2, 24\n sll $t3, $t3, 8\n or $v0, $t2, $t3", 0xA1B2C3D4},
    {"sb_sh_merge", "la $t0, buf\n li $t1, 0xEE\n sb $t1, 1($t0)\n li $t1, 0x9999\n sh $t1, 2($t0)\n lw $v0, 0($t0)", 0x9999EE11},
    // Branches, jumps and delay slots
    {"delay_slot_runs", "li $v0, 0\n b 1f\n addiu $v0, $v0, 1\n addiu $v0, $v0, 100\n1:", 1},
    {"branch_not_taken_runs_slot", "li $v0, 0\n bne $zero, $zero, 1f\n addiu $v0, $v0, 1\n addiu $v0, $v0, 2\n1:", 3},
    {"beql_not_taken_skips_slot", "li $v0, 0\n li $t0, 1\n beql $t0, $zero, 1f\n addiu $v0, $v0, 1\n addiu $v0, $v0, 2\n1:", 2},
    {"bnel_taken_runs_slot", "li $v0, 0\n li $t0, 1\n bnel $t0, $zero, 1f\n addiu $v0, $v0, 1\n addiu $v0, $v0, 2\n1:", 1},
    {"blezl_bgtzl", "li $v0, 0\n li $t0, 1\n blezl $t0, 1f\n addiu $v0, $v0, 1\n bgtzl $t0, 1f\n addiu $v0, $v0, 4\n addiu $v0, $v0, 16\n1:", 4},
    {"bltzl_bgezl", "li $v0, 0\n li $t0, -1\n bgezl $t0, 1f\n addiu $v0, $v0, 1\n bltzl $t0, 1f\n addiu $v0, $v0, 4\n1:", 4},
    {"bltz_bgez_blez_bgtz", "li $v0, 0\n li $t0, -1\n bltz $t0, 1f\n nop\n addiu $v0, $v0, 1\n1: bgez $zero, 2f\n nop\n addiu $v0, $v0, 2\n2: blez $zero, 3f\n nop\n addiu $v0, $v0, 4\n3: bgtz $zero, 4f\n nop\n addiu $v0, $v0, 8\n4:", 8},
    {"bgezal_links_even_not_taken", "li $t0, -1\n bgezal $t0, 1f\n nop\n move $v0, $ra\n la $t1, _start\n subu $v0, $v0, $t1\n1:", 0xC},
    {"bltzall_not_taken_links_skips", "li $v0, 0\n bltzall $zero, 1f\n addiu $v0, $v0, 1\n la $t1, _start\n subu $v0, $ra, $t1\n1:", 0xC},
    {"jal_links", "jal 1f\n nop\n1: la $t0, _start\n subu $v0, $ra, $t0", 8},
    {"jalr_links_to_rd", "la $t0, 1f\n jalr $t1, $t0\n nop\n1: la $t2, _start\n subu $v0, $t1, $t2", 0x10},
    {"jr_uses_old_rs_in_slot", "la $t0, 1f\n jr $t0\n li $t0, 0\n li $v0, 5\n b 2f\n nop\n1: move $v0, $t0\n2:", 0},
    {"zero_stays_zero", "li $zero, 5\n addiu $v0, $zero, 0", 0},
    {"sync_pref_ssnop_ehb", "sync\n pref 4, 0($zero)\n pref 30, 0x7f00($zero)\n ssnop\n ehb\n li $v0, 3", 3},
};

// Called for each row at registration, so a test reads as Cases/Alu.Computes/addu_wraps instead of
// ending in an index, and can be picked by a filter.
std::string case_name(const ::testing::TestParamInfo<AluCase>& i) { return i.param.name; }

// Makes one test per row; a new row in the table needs no other change.
INSTANTIATE_TEST_SUITE_P(Cases, Alu, ::testing::ValuesIn(kAluCases), case_name);

}  // namespace
}  // namespace sim::test
