// Exception-vector installation, per-CPU trap set-up and the trap handlers.
//
// Each handler gets the frame the entry code saved and ends in one of
// three ways: resume (at a possibly advanced epc), a signal to the current
// user task, or die() for a fault in kernel mode.
#include <asm/break.h>
#include <asm/cpu-info.h>
#include <asm/cacheflush.h>
#include <asm/entry_regs.h>
#include <asm/fpu_context.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/watch.h>
#include <ulvek/debug_locks.h>
#include <ulvek/extable.h>
#include <ulvek/init.h>
#include <ulvek/kdebug.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

extern "C" {
// Indexed by the exception code, 0 to 31, the same number trap_no takes from Cause.
// set_except_vector is the writer in this code.
unsigned long exception_handlers[32];
// Base of the vector area. trap_init must settle it before the first set_handler or
// set_except_vector call, since both add their offsets to it.
unsigned long ebase;
// These hooks are optional: trap_init tests each set-up pointer before its call, and do_be does
// the same for board_be_handler.
void (*board_ebase_setup)();
void (*board_ejtag_handler_setup)();
void (*board_be_init)();
void (*board_nmi_handler_setup)();
void (*board_cache_error_setup)();
int (*board_be_handler)(entry_regs* regs, int is_fixup);

int raw_show_trace;
int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq;
// Link state for simulate_llsc: ll_task is the task that last ran a simulated LL, and ll_bit says
// whether its SC may succeed. There is one pair for the whole kernel, not one per task.
unsigned long ll_bit;
task_struct* ll_task;

// The entry stubs (genex.S) and the vector bodies copied from them.
extern const u32 except_vec3_generic[], except_vec4[];
void handle_int(), rollback_handle_int(), handle_adel(), handle_ades(), handle_ibe(), handle_dbe();
void handle_sys(), handle_bp(), handle_ri(), handle_ri_rdhwr(), handle_cpu(), handle_ov(), handle_tr();
void handle_msa_fpe(), handle_fpe(), handle_ftlb(), handle_msa(), handle_mdmx(), handle_watch();
void handle_mcheck(), handle_mt(), handle_dsp(), handle_reserved();
void r4k_wait();
// The TLB handlers are generated at start-up by the TLB code.
void handle_tlbm(), handle_tlbl(), handle_tlbs(), tlb_do_page_fault_0();
void check_wait();

// Data-bus-error table (empty in this image).
extern ex_table_entry __start___dbe_table[], __stop___dbe_table[];

// Services of other subsystems, referenced weakly until they exist.
[[gnu::weak]] int brcm_simulate_opcode(entry_regs* regs, u32 opcode);
// A weak function nobody defines has a null address, so callers test the name itself before they
// call.
[[gnu::weak]] int fpu_emulator_cop1Handler(entry_regs* regs, void* ctx, int has_fpu, void** fault_addr);

[[gnu::weak]] int do_dsemulret(entry_regs* regs);
[[gnu::weak]] const ex_table_entry* search_module_dbetables(unsigned long addr);

void do_be(entry_regs* regs);
void do_ov(entry_regs* regs);
void do_fpe(entry_regs* regs, u32 fcr31);
void do_bp(entry_regs* regs);
void do_tr(entry_regs* regs);
void do_trap_or_bp(entry_regs* regs, u32 code, const char* str);
void do_ri(entry_regs* regs);
void do_cpu(entry_regs* regs);
void do_msa_fpe(entry_regs* regs);
void do_msa(entry_regs* regs);
void do_mdmx(entry_regs* regs);
void do_watch(entry_regs* regs);
void do_mcheck(entry_regs* regs);
void do_mt(entry_regs* regs);
void do_dsp(entry_regs* regs);
void do_reserved(entry_regs* regs);
void do_ftlb();
__noreturn void nmi_exception_handler(entry_regs* regs);
}

namespace {

// Both flags come from boot options and are read once during set-up (rdhwr_noopt in trap_init,
// noulri in per_cpu_trap_init), so setting one later changes nothing for a CPU already set up.
constinit int rdhwr_noopt;
constinit int noulri;

constinit raw_notifier_chain cu2_chain = RAW_NOTIFIER_INIT;
constinit raw_notifier_chain nmi_chain = RAW_NOTIFIER_INIT;

constexpr u32 ST0_FR = 1u << 26;
constexpr u32 ST0_MX = 1u << 24;
constexpr u32 ST0_XX = 1u << 31;
constexpr u32 ST0_TS = 1u << 21;
constexpr u32 CAUSE_WP = 1u << 22;
constexpr u32 FPU_CSR_UNI_X = 0x20000;
// Keeps every FCSR bit except 12 to 17, the cause bits, of which FPU_CSR_UNI_X is the topmost.
constexpr u32 FPU_CSR_CAUSE_CLEAR = 0xfffc0fff;
constexpr u32 MIPS_ISA_R6 = 0x300;

// The bounds are two separate arrays to the compiler, and subtracting pointers into different
// arrays is undefined, so the byte distance is taken on integers and divided.
size_t dbe_table_size() {
    return (reinterpret_cast<uintptr_t>(__stop___dbe_table) - reinterpret_cast<uintptr_t>(__start___dbe_table)) /
           sizeof(ex_table_entry);
}

// search_extable is given the last entry, not one past it, hence n - 1. An empty table has no last
// entry and must be answered before that.
const ex_table_entry* search_dbe_table(unsigned long addr) {
    size_t n = dbe_table_size();
    return n ? search_extable(__start___dbe_table, __start___dbe_table + (n - 1), addr) : nullptr;
}

// The code sits in bits 2 to 6 of Cause: a cause of 0x24 gives 9, the slot where trap_init puts
// handle_bp.
int trap_no(const entry_regs* regs) { return (regs->cause >> 2) & 0x1f; }

void force_fault_sig(int sig, int code, u32 addr) {
    siginfo info = {sig, code, 0, addr};
    force_sig_info(sig, &info, current);
}

// Reads the instruction word at addr, allowing kernel addresses when the
// caller cleared user_limit.
bool read_insn(u32 addr, u32* insn) {
    // get_user returns 0 on success, so true here means that insn holds the word. The range check
    // follows the current user_limit, which is why do_bp and do_tr widen it for a kernel-mode
    // fault before calling.
    return get_user(*insn, reinterpret_cast<const u32*>(addr)) == 0;
}

// Instruction-word fields.
constexpr u32 op_of(u32 i) { return i >> 26; }
constexpr u32 rs_of(u32 i) { return (i >> 21) & 31; }
constexpr u32 rt_of(u32 i) { return (i >> 16) & 31; }
constexpr u32 rd_of(u32 i) { return (i >> 11) & 31; }
// The cast through s16 extends the sign: an offset field of 0xfffc becomes -4.
constexpr s32 simm_of(u32 i) { return static_cast<s16>(i & 0xffff); }

enum opcode : u32 {
    OP_SPECIAL = 0,
    OP_COP1 = 17,
    OP_COP1X = 19,
    OP_LL = 48,
    OP_LWC1 = 49,
    OP_LDC1 = 53,
    OP_SC = 56,
    OP_SWC1 = 57,
    OP_SDC1 = 61,
};

// The j/jal-free encoding of a jump, for the dedicated interrupt vector.
constexpr u32 insn_j(u32 target) { return (2u << 26) | ((target >> 2) & 0x03ffffff); }
constexpr u32 insn_lui(u32 rt, u32 imm) { return (15u << 26) | (rt << 16) | (imm & 0xffff); }
constexpr u32 insn_ori(u32 rt, u32 rs, u32 imm) { return (13u << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff); }
// Opcode 0 with function 8 is jr, and the register goes into the rs field: for k0, register 26,
// the word is 0x03400008.
constexpr u32 insn_jr(u32 rs) { return (rs << 21) | 8; }
constexpr u32 INSN_NOP = 0;
constexpr u32 REG_K0 = 26;

}  // namespace

// -- Vector installation ---------------------------------------------------

void set_handler(unsigned long offset, const void* addr, unsigned long size) {
    // The new words arrive as data, so the instruction cache must drop what it holds for this
    // range or the CPU could still run the old vector.
    memcpy(reinterpret_cast<void*>(ebase + offset), addr, size);
    local_flush_icache_range(ebase + offset, ebase + offset + size);
}

void set_uncached_handler(unsigned long offset, const void* addr, unsigned long size) {
    unsigned long uncached = (ebase & 0x1fffffff) | 0x80000000;
    if (!addr) panic("Trying to set NULL cache error exception handler");
    memcpy(reinterpret_cast<void*>(uncached + offset), addr, size);
}

// Installs addr for exception code n, which must be 0 to 31, and returns the handler it replaces
// so that a caller can put it back. Code 0 also has a vector of its own on CPUs with DIVEC, whose
// jump is rewritten to match the table.
void* set_except_vector(int n, void* addr) {
    unsigned long handler = reinterpret_cast<unsigned long>(addr);
    unsigned long old = __atomic_exchange_n(&exception_handlers[n], handler, __ATOMIC_SEQ_CST);

    if (n == 0 && cpu_has_opt(CPU_OPT_DIVEC)) {
        auto* b = reinterpret_cast<u32*>(ebase + 0x200);
        // A j instruction keeps the top four address bits of its delay slot, here ebase + 0x204,
        // so it reaches the handler only within the same 256 MB region. With ebase 0x80000000, a
        // handler at 0x80123450 matches and is encoded as 0x08048d14; one at 0xc0001000 differs
        // and takes the register jump below.
        if (((handler ^ (ebase + 4 + 0x200)) & 0xf0000000) == 0) {
            b[0] = insn_j(handler);
            // The word after a jump runs before the jump lands, so the delay slot needs a harmless
            // instruction.
            b[1] = INSN_NOP;
            local_flush_icache_range(ebase + 0x200, ebase + 0x208);
        } else {
            // Builds the full address in k0, which the MIPS convention leaves to exception code,
            // so no register of the interrupted program is lost. ori does not sign-extend, so the
            // high half needs no correction for a low half of 0x8000 or more.
            b[0] = insn_lui(REG_K0, handler >> 16);
            b[1] = insn_ori(REG_K0, REG_K0, handler);
            b[2] = insn_jr(REG_K0);
            b[3] = INSN_NOP;
            local_flush_icache_range(ebase + 0x200, ebase + 0x210);
        }
    }
    return reinterpret_cast<void*>(old);
}

// Vectored interrupts are not used on this processor.
void set_vi_handler(int, void*) { bug_trap(); }

namespace {
// Lets handlers of any function type be installed without a cast at each call. The previous
// handler is dropped.
template <typename F>
void set_vec(int n, F* f) {
    (void)set_except_vector(n, reinterpret_cast<void*>(f));
}
}  // namespace

// Brings one CPU's coprocessor 0 state to what the handlers expect: Status, user access to
// hardware registers, the interrupt vector, the timer line, its first ASID and its TLB. trap_init
// calls it for the boot processor once ebase is known.
void per_cpu_trap_init(bool is_boot_cpu) {
    mips_cpu_info& c = current_cpu_data();
    u32 status_set = ST0_CU0;
    if (c.isa_levels & 0x4) status_set |= ST0_XX;
    if (c.ase_flags & MIPS_ASE_DSP) status_set |= ST0_MX;
    // The mask clears the coprocessor enables (bits 31 to 28), FR, RE, MX, BEV, TS and the three
    // 64-bit addressing bits; other bits keep their value. ST0_XX shares bit 31 with the highest
    // enable, so the clearing has to come before the setting.
    write_c0_status((read_c0_status() & ~0xf76000e0u) | status_set);

    // Bit 29 of HWREna (register 7) lets user code read the thread pointer with rdhwr directly.
    // When it is off the read traps, and simulate_rdhwr_normal can answer it from tls_value.
    bool ulri = cpu_has_opt(CPU_OPT_ULRI) && !noulri;
    if (c.isa_levels & MIPS_ISA_R6)
        __write_c0(7, 0, 0xfu | (ulri ? 1u << 29 : 0));
    else if (ulri)
        __write_c0(7, 0, 1u << 29);

    // With IV set, interrupts go to offset 0x200, the place set_except_vector patches, instead of
    // the general vector at 0x180.
    if (cpu_has_opt(CPU_OPT_DIVEC)) write_c0_cause(read_c0_cause() | CAUSEF_IV);

    if (c.isa_levels & MIPS_ISA_R6) {
        // From release 6 on, IntCtl tells which line the timer (bits 31 to 29) and the performance
        // counter (bits 28 to 26) use. A value of 0xfc000000 gives 7 for both: the line is shared,
        // and the counter's number becomes -1 to say it has none of its own.
        u32 intctl = __read_c0(12, 1);
        cp0_compare_irq_shift = 22;
        cp0_compare_irq = static_cast<int>((intctl >> 29) & 7);
        cp0_perfcount_irq = static_cast<int>((intctl >> 26) & 7);
        if (cp0_perfcount_irq == cp0_compare_irq) cp0_perfcount_irq = -1;
    } else {
        cp0_compare_irq = 7;
        cp0_compare_irq_shift = 7;
        cp0_perfcount_irq = -1;
    }

    // Each CPU hands out ASIDs from its own share of the shared TLB.
    if (!c.asid_counter) c.asid_counter = asid_first(smp_processor_id());

    if (!is_boot_cpu) cpu_cache_init();
    // The CPU number goes into the part of Context that the hardware leaves to software, so
    // exception code can get it back with a shift. CPU 1 stores 0x02000000.
    write_c0_context(smp_processor_id() << 25);
    tlb_init();
}

namespace {
// What a coprocessor-2 instruction (or its unaligned load or store) gets
// when no user of coprocessor 2 took it.
int default_cu2_call(notifier*, unsigned long, void* data) {
    // data is the exception frame that do_cpu handed to the chain.
    auto* regs = static_cast<entry_regs*>(data);
    die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
    force_sig(SIGILL, current);
    return NOTIFY_OK;
}
}  // namespace

// Order matters throughout: ebase first, then a default for every code, then the specific handlers
// over it, the flush, and BEV last.
void __init trap_init() {
    check_wait();
    ebase = 0x80000000;
    // Keeps bits 12 to 29 of EBase and adds them to the start of kseg0: a register value of
    // 0x80001000 yields 0x80001000 again, while the CPU number in the low bits is dropped.
    if (boot_cpu_data().isa_levels & MIPS_ISA_R6) ebase += __read_c0(15, 1) & 0x3ffff000;
    if (board_ebase_setup) board_ebase_setup();
    per_cpu_trap_init(true);

    set_handler(0x180, except_vec3_generic, 0x80);
    // Every slot gets a valid target first, so a code that none of the conditional lines below
    // claims ends in handle_reserved and not in a jump through null.
    for (int i = 0; i < 32; i++) set_vec(i, handle_reserved);

    if (cpu_has_opt(CPU_OPT_EJTAG) && board_ejtag_handler_setup) board_ejtag_handler_setup();
    if (cpu_has_opt(CPU_OPT_WATCH)) set_vec(23, handle_watch);
    // This copy must stay ahead of the set_vec call for code 0 below, which writes its jump over
    // the same words at 0x200. In the other order the stub would overwrite the jump.
    if (cpu_has_opt(CPU_OPT_DIVEC)) set_handler(0x200, except_vec4, 8);
    if (board_be_init) board_be_init();

    set_vec(0, cpu_wait == r4k_wait ? rollback_handle_int : handle_int);
    set_vec(1, handle_tlbm);
    set_vec(2, handle_tlbl);
    set_vec(3, handle_tlbs);
    set_vec(4, handle_adel);
    set_vec(5, handle_ades);
    set_vec(6, handle_ibe);
    set_vec(7, handle_dbe);
    set_vec(8, handle_sys);
    set_vec(9, handle_bp);
    set_vec(10, rdhwr_noopt ? handle_ri : handle_ri_rdhwr);
    set_vec(11, handle_cpu);
    set_vec(12, handle_ov);
    set_vec(13, handle_tr);
    set_vec(14, handle_msa_fpe);
    if (board_nmi_handler_setup) board_nmi_handler_setup();
    // Without an FPU exception of its own, a CPU leaves code 15 on handle_reserved.
    if (cpu_has_opt(CPU_OPT_FPU) && !cpu_has_opt(CPU_OPT_NOFPUEX)) set_vec(15, handle_fpe);
    set_vec(16, handle_ftlb);
    // Codes 19 and 20 are refused reads and refused instruction fetches. Neither is a store, so
    // both use the page-fault entry for non-writes.
    if (cpu_has_opt(CPU_OPT_RIXIEX)) {
        set_vec(19, tlb_do_page_fault_0);
        set_vec(20, tlb_do_page_fault_0);
    }
    set_vec(21, handle_msa);
    set_vec(22, handle_mdmx);
    if (cpu_has_opt(CPU_OPT_MCHECK)) set_vec(24, handle_mcheck);
    if (boot_cpu_data().ase_flags & MIPS_ASE_MIPSMT) set_vec(25, handle_mt);
    set_vec(26, handle_dsp);
    if (board_cache_error_setup) board_cache_error_setup();

    // CPUs with the R4000 style of exceptions enter the general vector at 0x180, older ones at
    // 0x080.
    if (cpu_has_opt(CPU_OPT_VCE) || cpu_has_opt(CPU_OPT_4KEX))
        set_handler(0x180, except_vec3_generic, 0x80);
    else
        set_handler(0x080, except_vec3_generic, 0x80);
    // Covers the whole vector area in one go, including anything the board hooks may have written
    // there without a flush.
    local_flush_icache_range(ebase, ebase + 0x400);

    // Lookups need the entries in address order. Unlike search_extable, this call takes one past
    // the last entry, and an empty table gives it equal bounds.
    sort_extable(__start___dbe_table, __start___dbe_table + dbe_table_size());

    // Last on the chain: no coprocessor-2 user claimed the instruction.
    static constinit notifier default_cu2 = {default_cu2_call, nullptr, -2147483647 - 1};
    register_cu2_notifier(&default_cu2);

    // Exceptions are ours from here: leave the firmware's boot-time vectors.
    write_c0_status(read_c0_status() & ~ST0_BEV);
}

// -- Boot options ------------------------------------------------------------

namespace {
// Returning 1 tells the option parser that the option was consumed.
int __init set_raw_show_trace(char*) {
    raw_show_trace = 1;
    return 1;
}
__setup("raw_show_trace", set_raw_show_trace);

int __init set_rdhwr_noopt(char*) {
    rdhwr_noopt = 1;
    return 1;
}
__setup("rdhwr_noopt", set_rdhwr_noopt);

int __init ulri_disable(char*) {
    pr_info("Disabling ulri\n");
    noulri = 1;
    return 1;
}
__setup("noulri", ulri_disable);

// Accepts both parity options without acting on them, so that they are not treated as unknown.
int __init parity_option(char*) { return 1; }
__setup("nol1par", parity_option);
__setup_param("nol2par", nol2par, parity_option, 0);

int trap_pm_init() { return 0; }
arch_initcall(trap_pm_init);
}  // namespace

// -- Notifier chains of this file ---------------------------------------------

int register_cu2_notifier(notifier* nb) { return raw_notifier_chain_register(&cu2_chain, nb); }
int cu2_notifier_call_chain(unsigned long val, void* v) { return raw_notifier_call_chain(&cu2_chain, val, v); }
int register_nmi_notifier(notifier* nb) { return raw_notifier_chain_register(&nmi_chain, nb); }

// -- Handlers ----------------------------------------------------------------

void do_be(entry_regs* regs) {
    // Bit 2 of Cause is the lowest bit of the exception code, and so tells 7 (data) from 6
    // (instruction).
    bool data = regs->cause & 4;
    // The numbers are a contract with board_be_handler, whose int result is cast to this type.
    // Without a fix-up or a board's verdict the error is fatal.
    enum { DISCARD = 0, FIXUP = 1, FATAL = 2 } action = FATAL;
    const ex_table_entry* fixup = nullptr;

    // Fix-ups exist for kernel code that probes hardware which may not answer; a user access or an
    // instruction fetch has none. exception_epc is used because the faulting load may sit in a
    // branch delay slot.
    if (data && !user_mode(regs)) {
        fixup = search_dbe_table(exception_epc(regs));
        if (!fixup && search_module_dbetables) fixup = search_module_dbetables(exception_epc(regs));
        if (fixup) action = FIXUP;
    }
    // The board's answer replaces the one found above. It is told whether a fix-up exists but may
    // ask for one regardless, hence the second test of fixup below.
    if (board_be_handler) action = static_cast<decltype(action)>(board_be_handler(regs, fixup != nullptr));

    if (action == DISCARD) return;
    if (action == FIXUP && fixup) {
        regs->epc = fixup->fixup_addr;
        return;
    }
    printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", 8,
           static_cast<unsigned long>(regs->epc), 8, static_cast<unsigned long>(regs->gpr[31]));
    if (notify_die(DIE_OOPS, "bus error", regs, 0, trap_no(regs), SIGBUS) == NOTIFY_STOP) return;
    die_if_kernel("Oops", regs);
    force_sig(SIGBUS, current);
}

// die_if_kernel returns only for a user-mode frame, here and in the handlers below, so what
// follows it may signal current.
void do_ov(entry_regs* regs) {
    die_if_kernel("Integer overflow", regs);
    force_fault_sig(SIGFPE, FPE_INTOVF, regs->epc);
}

namespace {

// The FPU hand-over; this processor has no FPU, so both are formalities
// unless the description says otherwise.
void lose_fpu(entry_regs* regs) {
    // The live Status is touched just when the thread has the FPU, but the saved one loses CU1 in
    // either case, so the program's next floating-point instruction traps again.
    if (cpu_has_opt(CPU_OPT_FPU) && test_thread_flag(TF_FPU_USED)) write_c0_status(read_c0_status() & ~ST0_CU1);
    regs->status &= ~ST0_CU1;
    clear_thread_flag(TF_FPU_USED);
}

// True means the thread now has the FPU and can retry its instruction. False sends do_cpu to the
// emulator: there is no FPU, the thread is already marked as using it, or its register mode cannot
// be provided.
bool own_fpu(entry_regs* regs) {
    if (!cpu_has_opt(CPU_OPT_FPU) || test_thread_flag(TF_FPU_USED)) return false;
    bool hybrid = test_thread_flag(TF_FP_HYBRID_REGS);
    bool fr32 = test_thread_flag(TF_FP_32BIT_REGS);
    if ((hybrid && !cpu_has_opt(CPU_OPT_FRE)) || (!hybrid && !fr32)) return false;
    u32 fr = hybrid ? ST0_FR : 0;
    write_c0_status((read_c0_status() & ~ST0_FR) | ST0_CU1 | fr);
    // A CPU that lacks the requested FR mode ignores the write, so the bit is read back before the
    // frame and the thread flag are changed.
    if ((read_c0_status() & ST0_FR) != fr) return false;
    regs->status = (regs->status & ~ST0_FR) | ST0_CU1 | fr;
    set_thread_flag(TF_FPU_USED);
    return true;
}

// Runs the FPU emulator on the current frame: the signal it asks for (0
// for none) and the address that faulted.
int emulate_fp(entry_regs* regs, int has_fpu, void** fault_addr) {
    *fault_addr = nullptr;
    // Without a context or an emulator the instruction cannot be run, and the caller gets SIGILL
    // to deliver.
    void* ctx = task_fpu_context ? task_fpu_context(current) : nullptr;
    if (!fpu_emulator_cop1Handler || !ctx) return SIGILL;
    return fpu_emulator_cop1Handler(regs, ctx, has_fpu, fault_addr);
}

}  // namespace

// Delivers what emulate_fp asked for. Returns 1 if a signal was sent and 0 if sig was 0, meaning
// the instruction was completed.
int process_fpemu_return(int sig, void* fault_addr) {
    u32 addr = reinterpret_cast<u32>(fault_addr);
    if (sig == SIGSEGV) {
        // An address inside an area was refused for its protection (a store
        // to a read-only page); elsewhere nothing is mapped.
        int code = SEGV_MAPERR;
        // A task without an address space has no areas to look up and keeps SEGV_MAPERR. The guard
        // holds mmap_sem while the area is read and lets go at the end of this block, before the
        // signal is sent.
        if (mm_struct* mm = current->mm) {
            rwsem_read_guard lock(&mm->mmap_sem);
            vm_area_struct* area = find_vma(mm, addr);
            // find_vma returns the first area that ends above addr, which may also start above it.
            // With one area from 0x00400000 to 0x00401000, address 0x00400010 is a protection
            // fault, while 0x003ff000 finds the same area but lies below it and stays unmapped.
            if (area && area->area_start <= addr) code = SEGV_ACCERR;
        }
        force_fault_sig(SIGSEGV, code, addr);
        return 1;
    }
    if (sig == SIGBUS) {
        force_fault_sig(SIGBUS, BUS_ADRERR, addr);
        return 1;
    }
    if (sig) {
        force_sig(sig, current);
        return 1;
    }
    return 0;
}

void do_fpe(entry_regs* regs, u32 fcr31) {
    if (notify_die(DIE_FP, "FP exception", regs, 0, trap_no(regs), SIGFPE) == NOTIFY_STOP) return;
    die_if_kernel("FP exception in kernel code", regs);
    if (fcr31 & FPU_CSR_UNI_X) {
        // The emulator ran the instruction the hardware would not: its
        // causes are spent, and must not trap again once the FPU is back.
        lose_fpu(regs);
        void* fault_addr;
        int sig = emulate_fp(regs, 1, &fault_addr);
        // Must come after the emulator, which may set new cause bits in the saved FCSR, and before
        // own_fpu makes the FPU usable again.
        current->thread.fpu.fcsr &= FPU_CSR_CAUSE_CLEAR;
        own_fpu(regs);
        process_fpemu_return(sig, fault_addr);
        return;
    }
    int code = 0;
    // Several causes can be set together and the first match wins. An overflow is usually inexact
    // too: 0x5000 has bits 14 and 12 set and reports FPE_FLTOVF.
    if (fcr31 & (1u << 16))
        code = FPE_FLTINV;
    else if (fcr31 & (1u << 15))
        code = FPE_FLTDIV;
    else if (fcr31 & (1u << 14))
        code = FPE_FLTOVF;
    else if (fcr31 & (1u << 13))
        code = FPE_FLTUND;
    else if (fcr31 & (1u << 12))
        code = FPE_FLTRES;
    else
        code = __SI_FAULT;
    force_fault_sig(SIGFPE, code, regs->epc);
}

// Common end of do_bp and do_tr; str is "Break" or "Trap" and goes into the message for a
// kernel-mode fault. The longest text, "Break instruction in kernel code", takes 33 bytes with its
// terminator and fits buf.
void do_trap_or_bp(entry_regs* regs, u32 code, const char* str) {
    if (notify_die(DIE_TRAP, str, regs, code, trap_no(regs), SIGTRAP) == NOTIFY_STOP) return;
    char buf[40];
    switch (code) {
    case BRK_OVERFLOW:
    case BRK_DIVZERO:
        scnprintf(buf, sizeof(buf), "%s instruction in kernel code", str);
        die_if_kernel(buf, regs);
        force_fault_sig(SIGFPE, code == BRK_DIVZERO ? FPE_INTDIV : FPE_INTOVF, regs->epc);
        break;
    case BRK_BUG:
        die_if_kernel("Kernel bug detected", regs);
        force_sig(SIGTRAP, current);
        break;
    case BRK_MEMU:
        // This code may mark the end of a delay-slot instruction that the emulator ran out of
        // line. A nonzero result means that the return was completed and no signal is due.
        if (do_dsemulret && do_dsemulret(regs)) break;
        die_if_kernel("Math emu break/trap", regs);
        force_sig(SIGTRAP, current);
        break;
    default:
        scnprintf(buf, sizeof(buf), "%s instruction in kernel code", str);
        die_if_kernel(buf, regs);
        force_sig(SIGTRAP, current);
    }
}

void do_bp(entry_regs* regs) {
    mm_segment_t seg = get_fs();
    // The instruction lies at a kernel address, which get_user would refuse under the user limit.
    // Each return path below puts seg back.
    if (!user_mode(regs)) set_fs(KERNEL_DS);
    u32 insn;
    if (!read_insn(exception_epc(regs), &insn)) {
        set_fs(seg);
        force_sig(SIGSEGV, current);
        return;
    }
    u32 code = (insn >> 6) & 0xfffff;
    // The code field has 20 bits, and assemblers put a small code in either half. The word
    // 0x0007000d gives 0x1c00 and is shifted down to 7; 0x000001cd gives 7 at once and stays.
    if (code >> 10) code >>= 10;
    if (code == BRK_KPROBE_BP || code == BRK_KPROBE_SSTEPBP) {
        die_val ev = code == BRK_KPROBE_BP ? DIE_BREAK : DIE_SSTEPBP;
        // The probe code gets the first chance. If nobody stops the chain, the breakpoint is
        // handled like an ordinary one, which is fatal in kernel mode.
        if (notify_die(ev, code == BRK_KPROBE_BP ? "debug" : "single_step", regs, code, trap_no(regs), SIGTRAP) ==
            NOTIFY_STOP) {
            set_fs(seg);
            return;
        }
    }
    do_trap_or_bp(regs, code, "Break");
    set_fs(seg);
}

void do_tr(entry_regs* regs) {
    mm_segment_t seg = get_fs();
    if (!user_mode(regs)) set_fs(KERNEL_DS);
    u32 insn;
    if (!read_insn(exception_epc(regs), &insn)) {
        set_fs(seg);
        force_sig(SIGSEGV, current);
        return;
    }
    // Only the register forms of the trap instructions, under opcode 0, carry a code: 0x000001f4
    // gives 7. The immediate forms use these bits for their operand, so they count as code 0.
    u32 code = op_of(insn) == OP_SPECIAL ? (insn >> 6) & 0x3ff : 0;
    do_trap_or_bp(regs, code, "Trap");
    set_fs(seg);
}

// Returns -1 if the word is neither LL nor SC, 0 when it was carried out, or the number of the
// signal to send. It leaves epc to the caller.
int simulate_llsc(entry_regs* regs, u32 opcode) {
    u32 op = op_of(opcode);
    if (op != OP_LL && op != OP_SC) return -1;
    u32 addr = regs->gpr[rs_of(opcode)] + static_cast<u32>(simm_of(opcode));
    if (addr & 3) return SIGBUS;
    auto* p = reinterpret_cast<u32*>(addr);
    u32 rt = rt_of(opcode);
    if (op == OP_LL) {
        u32 value;
        if (!access_ok(p, 4) || __get_user(value, p)) return SIGSEGV;
        // Taking the link from another task leaves the bit clear. If A and then B run LL, A's SC
        // fails because ll_task is B, and B's fails because the bit is 0. When B retries, its LL
        // finds itself the owner and sets the bit, so its SC can succeed.
        ll_bit = (!ll_task || ll_task == current) ? 1 : 0;
        ll_task = current;
        // Register 0 reads as zero by definition, so its slot in the frame must not be written.
        if (rt) regs->gpr[rt] = value;
        return 0;
    }
    // A lost link is no error: the program sees 0 in rt, nothing is stored, and its loop tries
    // again.
    if (!ll_bit || ll_task != current) {
        if (rt) regs->gpr[rt] = 0;
        return 0;
    }
    // The store must come before the next line, which overwrites the same register with the
    // success value.
    if (!access_ok(p, 4) || __put_user(regs->gpr[rt], p)) return SIGSEGV;
    if (rt) regs->gpr[rt] = 1;
    return 0;
}

// Returns 0 when the instruction is dealt with and -1 when it is not rdhwr. As with simulate_llsc,
// the caller moves epc.
int simulate_rdhwr_normal(entry_regs* regs, u32 opcode) {
    if (brcm_simulate_opcode && brcm_simulate_opcode(regs, opcode) == 0) return 0;
    if ((opcode & 0xfc00003f) != 0x7c00003b) return -1;
    u32 rt = rt_of(opcode);
    u32 value;
    switch (rd_of(opcode)) {
    case 0: value = smp_processor_id(); break;
    case 1: {
        const mips_cpu_info& c = current_cpu_data();
        // A program steps through memory by this amount when it synchronises the caches, so it
        // must not exceed either line size: lines of 32 and 16 bytes give 16.
        value = min(c.icache.linesz, c.dcache.linesz);
        break;
    }
    case 2: value = read_c0_count(); break;
    // The resolution of Count: it advances once every two cycles.
    case 3: value = 2; break;
    case 29: value = current_thread_info()->tls_value; break;
    default: return 0;
    }
    if (rt) regs->gpr[rt] = value;
    return 0;
}

namespace {
bool is_fp_opcode(u32 op) {
    return op == OP_COP1 || op == OP_COP1X || op == OP_LWC1 || op == OP_LDC1 || op == OP_SWC1 || op == OP_SDC1;
}
}  // namespace

void do_ri(entry_regs* regs) {
    // compute_return_epc moves epc past the instruction, and changes ra if that sits in the delay
    // slot of a call. Both are kept so that a signal shows the frame as it was at the fault.
    u32 old_epc = regs->epc, old_ra = regs->gpr[31];
    if (notify_die(DIE_RI, "RI Fault", regs, 0, trap_no(regs), SIGILL) == NOTIFY_STOP) return;
    die_if_kernel("Reserved instruction in kernel code", regs);

    u32 where = exception_epc(regs);
    if (compute_return_epc(regs) < 0) return;
    u32 opcode;
    int sig = SIGILL;
    if (!read_insn(where, &opcode)) {
        sig = SIGSEGV;
    } else {
        int status = -1;
        if (!cpu_has_opt(CPU_OPT_LLSC)) status = simulate_llsc(regs, opcode);
        if (status < 0) status = simulate_rdhwr_normal(regs, opcode);
        if (status < 0 && (opcode & 0xfc00003f) == 0x0f) status = 0;  // SYNC
        if (status < 0 && is_fp_opcode(op_of(opcode))) {
            // The emulator starts from the unadvanced frame, since it finds the instruction
            // through epc and does the stepping itself.
            regs->epc = old_epc;
            regs->gpr[31] = old_ra;
            lose_fpu(regs);
            void* fault_addr;
            int sig = emulate_fp(regs, 1, &fault_addr);
            own_fpu(regs);
            process_fpemu_return(sig, fault_addr);
            return;
        }
        if (status == 0) return;
        // A positive status is a signal number from simulate_llsc, such as SIGBUS for an unaligned
        // address, and replaces the default SIGILL.
        if (status > 0) sig = status;
    }
    regs->epc = old_epc;
    regs->gpr[31] = old_ra;
    force_sig(sig, current);
}

void do_cpu(entry_regs* regs) {
    u32 unit = (regs->cause >> 28) & 3;
    // Tested before die_if_kernel because a notifier on the chain may accept kernel use of
    // coprocessor 2. If none does, default_cu2_call makes the same check itself.
    if (unit == 2) {
        cu2_notifier_call_chain(0, regs);
        return;
    }
    die_if_kernel("do_cpu invoked from kernel context!", regs);

    // Tries the same simulations as do_ri, but not SYNC or floating point.
    if (unit == 0) {
        u32 old_epc = regs->epc, old_ra = regs->gpr[31];
        u32 where = exception_epc(regs);
        if (compute_return_epc(regs) < 0) return;
        u32 opcode;
        int sig = SIGILL;
        if (!read_insn(where, &opcode)) {
            sig = SIGSEGV;
        } else {
            int status = -1;
            if (!cpu_has_opt(CPU_OPT_LLSC)) status = simulate_llsc(regs, opcode);
            if (status < 0) status = simulate_rdhwr_normal(regs, opcode);
            if (status == 0) return;
            if (status > 0) sig = status;
        }
        regs->epc = old_epc;
        regs->gpr[31] = old_ra;
        force_sig(sig, current);
        return;
    }
    // COP1X instructions share their opcode with coprocessor 3, so without an FPU this unit can
    // still mean floating point and goes on to the emulator.
    if (unit == 3 && cpu_has_opt(CPU_OPT_FPU)) {
        force_sig(SIGILL, current);
        return;
    }
    // Floating point: with an FPU it is handed over; without one (this
    // processor) the emulator runs the instruction, the first one of a
    // program on registers that all hold a signalling NaN's halves.
    if (!cpu_has_opt(CPU_OPT_FPU) && !(current->flags & PF_USED_MATH)) {
        for (u64& r : current->thread.fpu.fpr) r = 0x7FF800007FF80000ULL;
        current->thread.fpu.fcsr = 0;
        current->flags |= PF_USED_MATH;
    }
    if (own_fpu(regs)) return;
    void* fault_addr;
    int sig = emulate_fp(regs, 0, &fault_addr);
    process_fpemu_return(sig, fault_addr);
}

void do_msa_fpe(entry_regs* regs) {
    die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
    force_sig(SIGFPE, current);
}

void do_msa(entry_regs*) { force_sig(SIGILL, current); }

void do_mdmx(entry_regs*) { force_sig(SIGILL, current); }

void do_watch(entry_regs*) {
    // A watch hit held back while the CPU was in an exception stays pending in this bit, and would
    // trap again until software clears it.
    write_c0_cause(read_c0_cause() & ~CAUSE_WP);
    // No tracer loads a thread's watch registers yet (TF_LOAD_WATCH is never
    // set): a hit is stale, so the registers are cleared.
    if (test_thread_flag(TF_LOAD_WATCH)) {
        local_irq_enable();
        force_sig(SIGTRAP, current);
        return;
    }
    mips_clear_watch_registers();
    local_irq_enable();
}

void do_mcheck(entry_regs* regs) {
    bool multi = regs->status & ST0_TS;
    show_regs(regs);
    if (multi) {
        // Printed before the dump below, because reading a TLB entry overwrites EntryHi, EntryLo
        // and PageMask.
        pr_err("Index\t: %0x\n", read_c0_index());
        pr_err("Pagemask: %0x\n", __read_c0(5, 0));
        pr_err("EntryHi : %0*lx\n", 8, static_cast<unsigned long>(read_c0_entryhi()));
        pr_err("EntryLo0: %0*lx\n", 8, static_cast<unsigned long>(__read_c0(2, 0)));
        pr_err("EntryLo1: %0*lx\n", 8, static_cast<unsigned long>(__read_c0(3, 0)));
        pr_err("Wired   : %0x\n", read_c0_wired());
        pr_err("Pagegrain: %0x\n", __read_c0(5, 1));
        if (cpu_has_opt(CPU_OPT_HTW)) {
            pr_err("PWField : %0*lx\n", 8, static_cast<unsigned long>(__read_c0(5, 6)));
            pr_err("PWSize  : %0*lx\n", 8, static_cast<unsigned long>(__read_c0(5, 7)));
            pr_err("PWCtl   : %0x\n", __read_c0(6, 6));
        }
        pr_err("\n");
        dump_tlb_all();  // the duplicate entries themselves
    }
    show_code(reinterpret_cast<unsigned int*>(regs->epc));
    panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.", multi ? "" : "not ");
}

void do_mt(entry_regs* regs) {
    static constexpr const char* text[] = {"Thread Underflow\n", "Thread Overflow\n", "Invalid YIELD Qualifier\n",
                                           "Gating Storage Exception\n", "YIELD Scheduler Exception\n",
                                           "Gating Storage Scheduler Exception\n"};
    // The field has three bits but the table six texts, so 6 and 7 take the unknown branch.
    u32 subcode = (__read_c0(1, 1) >> 16) & 7;
    if (subcode < ARRAY_SIZE(text))
        printk(KERN_DEBUG "%s", text[subcode]);
    else
        printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
    die_if_kernel("MIPS MT Thread exception in kernel", regs);
    force_sig(SIGILL, current);
}

void do_dsp(entry_regs*) {
    // per_cpu_trap_init turns the DSP unit on where it exists, so the exception should not occur
    // there. On other CPUs it means a program used instructions the CPU lacks.
    if (boot_cpu_data().ase_flags & MIPS_ASE_DSP) panic("Unexpected DSP exception");
    force_sig(SIGILL, current);
}

void do_reserved(entry_regs* regs) {
    show_regs(regs);
    panic("Caught reserved exception %ld - should not happen.", static_cast<long>(trap_no(regs)));
}

void do_ftlb() {
    const mips_cpu_info& c = boot_cpu_data();
    if ((c.isa_levels & MIPS_ISA_R6) && ((read_c0_prid() >> 16) & 0xff) == 1) {
        u32 cacheerr = __read_c0(27, 0);
        pr_err("FTLB error exception, cp0_ecc=0x%08x:\n", __read_c0(26, 0));
        pr_err("cp0_errorepc == %0*lx\n", 8, static_cast<unsigned long>(__read_c0(30, 0)));
        pr_err("c0_cacheerr == %08x\n", cacheerr);
        // Both top bits set mean the FTLB. Otherwise bit 31 tells data from instruction and bit 30
        // secondary from primary: 0x80000000 is a primary cache fault on a data reference.
        if ((cacheerr & 0xc0000000) == 0xc0000000)
            pr_err("Decoded c0_cacheerr: FTLB parity error\n");
        else
            pr_err("Decoded c0_cacheerr: %s cache fault in %s reference.\n",
                   (cacheerr & (1u << 30)) ? "secondary" : "primary", (cacheerr & (1u << 31)) ? "data" : "insn");
    } else {
        pr_err("FTLB error exception\n");
    }
    cache_parity_error();
}

void nmi_exception_handler(entry_regs* regs) {
    raw_notifier_call_chain(&nmi_chain, 0, regs);
    bust_spinlocks(1);
    char str[100];
    snprintf(str, sizeof(str), "CPU%d NMI taken, CP0_EPC=%lx\n", smp_processor_id(),
             static_cast<unsigned long>(regs->epc));
    // An NMI saves its return address in ErrorEPC (register 30) and leaves EPC as it was. The
    // message above has already taken the old epc, so die can now show where the NMI really
    // struck.
    regs->epc = __read_c0(30, 0);
    die(str, regs);
}

// Interrupt dispatch belongs to the interrupt code, which overrides this:
// without it a line that fires is reported once and masked, so that it
// cannot hold the CPU in an interrupt storm.
extern "C" [[gnu::weak]] void plat_irq_dispatch(entry_regs* regs) {
    // Keeps the lines that are both raised and enabled: Cause 0x8400 with Status 0xfc01 leaves
    // 0x8400, printed as 84.
    u32 pending = read_c0_cause() & read_c0_status() & ST0_IM;
    printk(KERN_ERR "spurious interrupt: lines %02x masked (epc %08x)\n", pending >> 8, regs->epc);
    write_c0_status(read_c0_status() & ~pending);
}
