// The filter program of socket-diagnostics requests: the audit every
// program passes before a dump, and its run on one socket's values.
// Every jump goes forward by a multiple of 4, so a run ends after at most
// length / 4 steps.
#include <net/inet_diag.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

namespace {

constexpr int OP = sizeof(diag_bc_op);
constexpr int COND = OP + sizeof(diag_hostcond);

const diag_bc_op* op_at(const void* bc, int off) {
    return reinterpret_cast<const diag_bc_op*>(static_cast<const u8*>(bc) + off);
}

// Address words a host condition of this family carries; -1: no such family.
int cond_words(u8 family) {
    switch (family) {
    case AF_UNSPEC: return 0;
    case AF_INET: return 1;
    case AF_INET6: return 4;
    default: return -1;
    }
}

// Bytes the operation at `op` needs; 0 when it is malformed.
int op_size(const diag_bc_op* op, int len) {
    switch (op->code) {
    case DIAG_BC_NOP:
    case DIAG_BC_JMP:
    case DIAG_BC_AUTO:
        return OP;
    case DIAG_BC_SPORT_GE:
    case DIAG_BC_SPORT_LE:
    case DIAG_BC_DPORT_GE:
    case DIAG_BC_DPORT_LE:
        return len >= 2 * OP ? 2 * OP : 0;
    case DIAG_BC_SADDR_COND:
    case DIAG_BC_DADDR_COND: {
        if (len < COND) return 0;
        const auto* cond = reinterpret_cast<const diag_hostcond*>(op + 1);
        int words = cond_words(cond->family);
        if (words < 0) return 0;
        int need = COND + words * 4;
        if (len < need || cond->prefix_len > words * 32) return 0;
        return need;
    }
    default:
        return 0;
    }
}

bool jump_ok(unsigned jump, int need, int len) {
    return static_cast<int>(jump) >= need && static_cast<int>(jump) <= len + OP && (jump & 3) == 0;
}

// Whether a jump from the start of a `len`-byte program lands where `cc`
// bytes remain on an operation reached through "yes" links. The links
// are checked as they are followed: this runs ahead of the audit.
bool lands_on_op(const void* bc, int len, int cc) {
    int off = 0;
    while (len > 0) {
        if (cc > len) return false;
        if (cc == len) return true;
        unsigned yes = op_at(bc, off)->yes;
        if (yes < OP || static_cast<int>(yes) > len || (yes & 3)) return false;
        off += static_cast<int>(yes);
        len -= static_cast<int>(yes);
    }
    return false;
}

bool bitstring_match(const u32* a1, const u32* a2, int bits) {
    int words = bits >> 5;
    bits &= 31;
    if (words && memcmp(a1, a2, static_cast<size_t>(words) * 4)) return false;
    if (bits) {
        u32 mask = htonl(0xFFFFFFFFu << (32 - bits));
        if ((a1[words] ^ a2[words]) & mask) return false;
    }
    return true;
}

bool v4_mapped(const u32* a) { return a[0] == 0 && a[1] == 0 && a[2] == htonl(0x0000FFFF); }

bool cond_holds(const diag_hostcond* cond, const diag_bc_entry* e, bool local) {
    int port = local ? e->sport : e->dport;
    if (cond->port != -1 && cond->port != port) return false;
    if (cond->prefix_len == 0) return true;
    const u32* addr = local ? e->saddr : e->daddr;
    if (cond->family == AF_INET && e->family == AF_INET6) {
        if (!v4_mapped(addr)) return false;
        addr += 3;
    } else if (cond->family != e->family) {
        return false;
    }
    return bitstring_match(addr, cond->addr, cond->prefix_len);
}

}  // namespace

int inet_diag_bc_audit(const void* bc, int len) {
    const int total = len;
    int off = 0;
    if (len <= 0) return -EINVAL;
    while (len > 0) {
        if (len < OP) return -EINVAL;
        const diag_bc_op* op = op_at(bc, off);
        int need = op_size(op, len);
        if (!need) return -EINVAL;
        if (op->code != DIAG_BC_NOP) {
            if (!jump_ok(op->no, need, len)) return -EINVAL;
            if (static_cast<int>(op->no) < len && !lands_on_op(bc, total, len - op->no)) return -EINVAL;
        }
        if (!jump_ok(op->yes, need, len)) return -EINVAL;
        off += op->yes;
        len -= op->yes;
    }
    return len == 0 ? 0 : -EINVAL;
}

bool inet_diag_bc_run(const void* bc, int len, const diag_bc_entry* e) {
    int off = 0;
    while (len > 0) {
        const diag_bc_op* op = op_at(bc, off);
        bool yes = true;
        switch (op->code) {
        case DIAG_BC_NOP: break;
        case DIAG_BC_JMP: yes = false; break;
        case DIAG_BC_SPORT_GE: yes = e->sport >= op[1].no; break;
        case DIAG_BC_SPORT_LE: yes = e->sport <= op[1].no; break;
        case DIAG_BC_DPORT_GE: yes = e->dport >= op[1].no; break;
        case DIAG_BC_DPORT_LE: yes = e->dport <= op[1].no; break;
        case DIAG_BC_AUTO: yes = !(e->userlocks & SOCK_BINDPORT_LOCK); break;
        case DIAG_BC_SADDR_COND:
        case DIAG_BC_DADDR_COND:
            yes = cond_holds(reinterpret_cast<const diag_hostcond*>(op + 1), e, op->code == DIAG_BC_SADDR_COND);
            break;
        default: break;
        }
        unsigned step = yes ? op->yes : op->no;
        off += static_cast<int>(step);
        len -= static_cast<int>(step);
    }
    return len == 0;
}
