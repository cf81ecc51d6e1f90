// /proc/fs/cifs: the state of connections, sessions and shares, the
// request statistics, and the debugging switches.
#include <ulvek/errno.h>
#include <ulvek/hexdump.h>
#include <ulvek/kstrtox.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <asm/uaccess.h>

#include "cifsglob.h"

namespace cifs {

namespace {

int cifs_debug_data_proc_show(seq_file* m, void*) {
    seq_puts(m, "Display Internal CIFS Data Structures for Debugging\n"
                "---------------------------------------------------\n");
    seq_printf(m, "CIFS Version %s\n", "2.06");
    // (Everything the client can be built with is built in.)
    seq_puts(m, "Features: dfs fscache spnego xattr\n");
    seq_printf(m, "Active VFS Requests: %d\n", GlobalTotalActiveXid);
    seq_puts(m, "Servers:");
    int i = 0;
    spin_lock(&cifs_tcp_ses_lock);
    cifs_tcp_session* server;
    list_for_each_entry(server, &cifs_tcp_ses_list, tcp_ses_link) {
        i++;
        cifs_ses* ses;
        list_for_each_entry(ses, &server->sessions, smb_ses_link) {
            if (ses->server_domain && ses->server_os && ses->server_nos)
                seq_printf(m, "\n%d) Name: %s  Domain: %s Uses: %d OS: %s\n\tNOS: %s\tCapability: 0x%x\n\tSMB session status: %d\t",
                           i, ses->server_name, ses->server_domain, ses->ses_refs, ses->server_os, ses->server_nos,
                           server->server_caps, ses->ses_state);
            else
                seq_printf(m, "\n%d) entry for %s not fully displayed\n\t", i, ses->server_name);
            spin_lock(&server->credit_lock);
            const int on_wire = server->requests_on_wire;
            spin_unlock(&server->credit_lock);
            seq_printf(m, "TCP status: %d\n\tLocal Users To Server: %d SecMode: 0x%x Req On Wire: %d",
                       server->conn_state, server->conn_refs, server->security_mode, on_wire);
            seq_printf(m, "\n\tDialect: 0x%x Signing: %s User: %s Session: 0x%llx", server->dialect_rev,
                       server->signing ? "yes" : "no", ses->username ? ses->username : "(anonymous)",
                       static_cast<unsigned long long>(ses->session_id));
            seq_puts(m, "\n\tShares:");
            int j = 0;
            cifs_tcon* tcon;
            list_for_each_entry(tcon, &ses->tcons, tcon_link) {
                j++;
                seq_printf(m, "\n\t%d) %s Mounts: %d ", j, tcon->tree_name, tcon->tc_refs);
                if (tcon->native_fs[0]) seq_printf(m, "Type: %s ", tcon->native_fs);
                seq_printf(m, "DevInfo: 0x%x Attributes: 0x%x\n\tPathComponentMax: %d Status: %d",
                           get32(tcon->fs_dev_info + 4), get32(tcon->fs_attr_info), get32(tcon->fs_attr_info + 4),
                           tcon->tree_state);
                // (A share whose device was not asked for is taken for a disk.)
                const u32 dev_type = get32(tcon->fs_dev_info);
                if (dev_type == 7 || dev_type == 0) seq_puts(m, " type: DISK ");
                else if (dev_type == 2) seq_puts(m, " type: CDROM ");
                else seq_printf(m, " type: %u ", dev_type);
                if (server->dialect_ops->dump_share_caps) server->dialect_ops->dump_share_caps(m, tcon);
                if (tcon->reconnect_needed) seq_puts(m, "\tDISCONNECTED ");
                seq_puts(m, "\n");
                // Locks kept on the box only, under a lease, per open file.
                spin_lock(&cifs_file_list_lock);
                cifsFileInfo* f;
                list_for_each_entry(f, &tcon->open_files, tlist) {
                    const u32 n = read_once(CIFS_I(f->file_dentry->d_inode)->cached_lock_count);
                    seq_printf(m, "\tOpen file: %s Cached locks: %u\n", f->file_dentry->d_name.name, n);
                }
                spin_unlock(&cifs_file_list_lock);
            }
            seq_puts(m, "\n\tMIDs:\n");
            spin_lock(&GlobalMid_Lock);
            MidQEntry* mid;
            list_for_each_entry(mid, &server->pending_mids, mid_link) {
                seq_printf(m, "\tState: %d com: %d pid: %d cbdata: %p mid %llu\n", mid->req_state, mid->cmd,
                           mid->owner_pid, static_cast<void*>(nullptr), static_cast<unsigned long long>(mid->mid));
            }
            spin_unlock(&GlobalMid_Lock);
        }
    }
    spin_unlock(&cifs_tcp_ses_lock);
    seq_puts(m, "\n");
    return 0;
}

constexpr const char* smb2_command_names[NUMBER_OF_SMB2_COMMANDS] = {
    "Negotiates", "SessionSetups", "Logoffs", "TreeConnects", "TreeDisconnects", "Creates", "Closes",
    "Flushes", "Reads", "Writes", "Locks", "IOCTLs", "Cancels", "Echos", "QueryDirectories",
    "ChangeNotifies", "QueryInfos", "SetInfos", "OplockBreaks",
};

}  // namespace

void smb2_print_stats(seq_file* m, cifs_tcon* tcon) {
    for (int c = 0; c < NUMBER_OF_SMB2_COMMANDS; c++)
        seq_printf(m, "\n%s: %d sent %d failed", smb2_command_names[c], atomic_read(&tcon->smb2_com_sent[c]),
                   atomic_read(&tcon->smb2_com_failed[c]));
}

void smb2_clear_stats(cifs_tcon* tcon) {
    for (int c = 0; c < NUMBER_OF_SMB2_COMMANDS; c++) {
        atomic_set(&tcon->smb2_com_sent[c], 0);
        atomic_set(&tcon->smb2_com_failed[c], 0);
    }
}

void cifs_print_stats(seq_file* m, cifs_tcon* tcon) {
    const auto n = [tcon](smb1_stat w) { return atomic_read(&tcon->smb1_stats[w]); };
    spin_lock(&tcon->stat_lock);
    const unsigned long long bytes_read = tcon->bytes_read, bytes_written = tcon->bytes_written;
    spin_unlock(&tcon->stat_lock);
    seq_printf(m, " Oplocks breaks: %d", n(SMB1_OPLOCK_BRKS));
    seq_printf(m, "\nReads:  %d Bytes: %llu", n(SMB1_READS), bytes_read);
    seq_printf(m, "\nWrites: %d Bytes: %llu", n(SMB1_WRITES), bytes_written);
    seq_printf(m, "\nFlushes: %d", n(SMB1_FLUSHES));
    seq_printf(m, "\nLocks: %d HardLinks: %d Symlinks: %d", n(SMB1_LOCKS), n(SMB1_HARDLINKS), n(SMB1_SYMLINKS));
    seq_printf(m, "\nOpens: %d Closes: %d Deletes: %d", n(SMB1_OPENS), n(SMB1_CLOSES), n(SMB1_DELETES));
    seq_printf(m, "\nPosix Opens: %d Posix Mkdirs: %d", n(SMB1_POSIXOPENS), n(SMB1_POSIXMKDIRS));
    seq_printf(m, "\nMkdirs: %d Rmdirs: %d", n(SMB1_MKDIRS), n(SMB1_RMDIRS));
    seq_printf(m, "\nRenames: %d T2 Renames %d", n(SMB1_RENAMES), n(SMB1_T2RENAMES));
    seq_printf(m, "\nFindFirst: %d FNext %d FClose %d", n(SMB1_FFIRST), n(SMB1_FNEXT), n(SMB1_FCLOSE));
}

// The byte totals are kept.
void cifs_clear_stats(cifs_tcon* tcon) {
    for (auto& c : tcon->smb1_stats) atomic_set(&c, 0);
}

namespace {

int cifs_stats_proc_show(seq_file* m, void*) {
    seq_printf(m, "Resources in use\nCIFS Session: %d\n", atomic_read(&sesInfoAllocCount));
    seq_printf(m, "Share (unique mount targets): %d\n", atomic_read(&tconInfoAllocCount));
    seq_printf(m, "SMB Request/Response Buffer: %d Pool size: %d\n", atomic_read(&bufAllocCount),
               atomic_read(&tcpSesAllocCount) + static_cast<int>(cifs_min_rcv));
    seq_printf(m, "SMB Small Req/Resp Buffer: %d Pool size: %d\n", atomic_read(&smBufAllocCount),
               static_cast<int>(cifs_min_small));
    seq_printf(m, "Operations (MIDs): %d\n", atomic_read(&midCount));
    seq_printf(m, "\n%d session %d share reconnects\n", atomic_read(&tcpSesReconnectCount),
               atomic_read(&tconInfoReconnectCount));
    seq_printf(m, "Total vfs operations: %d maximum at one time: %d\n", GlobalCurrentXid, GlobalMaxActiveXid);
    int i = 0;
    spin_lock(&cifs_tcp_ses_lock);
    cifs_tcp_session* server;
    list_for_each_entry(server, &cifs_tcp_ses_list, tcp_ses_link) {
        cifs_ses* ses;
        list_for_each_entry(ses, &server->sessions, smb_ses_link) {
            cifs_tcon* tcon;
            list_for_each_entry(tcon, &ses->tcons, tcon_link) {
                seq_printf(m, "\n%d) %s", ++i, tcon->tree_name);
                if (tcon->reconnect_needed) seq_puts(m, "\tDISCONNECTED ");
                seq_printf(m, "\nSMBs: %d", atomic_read(&tcon->requests_sent));
                if (OPS(tcon)->print_stats) OPS(tcon)->print_stats(m, tcon);
            }
        }
    }
    spin_unlock(&cifs_tcp_ses_lock);
    seq_puts(m, "\n");
    return 0;
}

int stats_open(inode*, file* f) { return single_open(f, cifs_stats_proc_show, nullptr); }

// Any boolean first byte clears the counters of every share.
ssize_t cifs_stats_proc_write(file*, const char* buffer, size_t count, loff_t*) {
    char c;
    if (get_user(c, buffer)) return -EFAULT;
    if (c == '1' || c == 'y' || c == 'Y' || c == '0' || c == 'n' || c == 'N') {
        spin_lock(&cifs_tcp_ses_lock);
        cifs_tcp_session* server;
        list_for_each_entry(server, &cifs_tcp_ses_list, tcp_ses_link) {
            cifs_ses* ses;
            list_for_each_entry(ses, &server->sessions, smb_ses_link) {
                cifs_tcon* tcon;
                list_for_each_entry(tcon, &ses->tcons, tcon_link) {
                    atomic_set(&tcon->requests_sent, 0);
                    if (OPS(tcon)->clear_stats) OPS(tcon)->clear_stats(tcon);
                }
            }
        }
        spin_unlock(&cifs_tcp_ses_lock);
    }
    return static_cast<ssize_t>(count);
}

const file_operations cifs_stats_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = cifs_stats_proc_write,
    .open = stats_open,
    .release = single_release,
};

// A switch's value as a boolean first byte: 1, 0, or -1 for another byte.
int bool_byte(char c) {
    if (c == '1' || c == 'y' || c == 'Y') return 1;
    if (c == '0' || c == 'n' || c == 'N') return 0;
    return -1;
}

// The files of the plain switches: "%d\n" read, a boolean byte written.
template <int* var>
struct switch_file {
    static int show(seq_file* m, void*) {
        seq_printf(m, "%d\n", *var);
        return 0;
    }
    static int open(inode*, file* f) { return single_open(f, show, nullptr); }
    static ssize_t write(file*, const char* buffer, size_t count, loff_t*) {
        char c;
        if (get_user(c, buffer)) return -EFAULT;
        const int v = bool_byte(c);
        if (v < 0) return -EINVAL;
        *var = v;
        return static_cast<ssize_t>(count);
    }
    static constexpr file_operations fops = {
        .llseek = seq_lseek, .read = seq_read, .write = write, .open = open, .release = single_release,
    };
};

int secflags_show(seq_file* m, void*) {
    seq_printf(m, "0x%x\n", global_secflags);
    return 0;
}
int secflags_open(inode*, file* f) { return single_open(f, secflags_show, nullptr); }

// A boolean byte asks for the strictest (signing and NTLMv2) or the
// default policy; otherwise a number, whose must-values are resolved to
// one security type, the must-sign bits kept.
ssize_t secflags_write(file*, const char* buffer, size_t count, loff_t*) {
    if (count < 1 || count > 11) return -EINVAL;
    char text[12] = {};
    if (copy_from_user(text, buffer, count)) return -EFAULT;
    if (count < 3) {
        const int v = bool_byte(text[0]);
        if (v >= 0) {
            global_secflags = v ? CIFSSEC_MAX : CIFSSEC_DEF;
            return static_cast<ssize_t>(count);
        }
        if (text[0] < '0' || text[0] > '9') return -EINVAL;
    }
    unsigned flags;
    const int rc = kstrtouint(text, 0, &flags);
    if (rc) return rc;
    if (!flags || (flags & ~CIFSSEC_MASK)) return -EINVAL;
    const unsigned signs = flags & CIFSSEC_MUST_SIGN;
    static constexpr unsigned musts[] = {CIFSSEC_MUST_KRB5, CIFSSEC_MUST_NTLMSSP, CIFSSEC_MUST_NTLMV2,
                                         CIFSSEC_MUST_NTLM};
    for (unsigned must : musts) {
        if ((flags & must) == must) {
            flags = must | signs;
            break;
        }
    }
    if (flags & CIFSSEC_MUST_SIGN) flags |= CIFSSEC_MAY_SIGN;
    global_secflags = flags;
    return static_cast<ssize_t>(count);
}

constexpr file_operations secflags_fops = {
    .llseek = seq_lseek, .read = seq_read, .write = secflags_write, .open = secflags_open, .release = single_release,
};

int fyi_show(seq_file* m, void*) {
    seq_printf(m, "%d\n", cifsFYI);
    return 0;
}
int fyi_open(inode*, file* f) { return single_open(f, fyi_show, nullptr); }
ssize_t fyi_write(file*, const char* buffer, size_t count, loff_t*) {
    char c;
    if (get_user(c, buffer)) return -EFAULT;
    if (c == '1' || c == 'y' || c == 'Y') cifsFYI = 1;
    else if (c == '0' || c == 'n' || c == 'N') cifsFYI = 0;
    else if (c > '1' && c <= '9') cifsFYI = c - '0';
    return static_cast<ssize_t>(count);
}
const file_operations cifs_fyi_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = fyi_write,
    .open = fyi_open,
    .release = single_release,
};

}  // namespace

void smb2_dump_share_caps(seq_file* m, cifs_tcon* tcon) {
    static const struct {
        u32 bit;
        const char* text;
    } caps[] = {{0x08, " DFS,"}, {0x10, " CONTINUOUS AVAILABILITY,"}, {0x20, " SCALEOUT,"}, {0x40, " CLUSTER,"},
                {0x80, " ASYMMETRIC,"}},
      sectors[] = {{1, " Aligned,"}, {2, " Partition Aligned,"}, {4, " SSD,"}, {8, " TRIM-support,"}};
    seq_puts(m, "\n\tShare Capabilities:");
    for (const auto& c : caps)
        if (tcon->share_caps & c.bit) seq_puts(m, c.text);
    if (!tcon->share_caps) seq_puts(m, " None");
    for (const auto& c : sectors)
        if (tcon->sector_flags & c.bit) seq_puts(m, c.text);
    seq_printf(m, "\tShare Flags: 0x%x", tcon->share_flags);
    if (tcon->optimal_sector_size) seq_printf(m, "\tOptimal sector size: 0x%x", tcon->optimal_sector_size);
}

// Frames in hexadecimal in the kernel log while traceSMB is on: offsets,
// 16 bytes a row in groups of 4, and their printable characters.
void dump_smb(const void* buf, u32 len) {
    if (!traceSMB) return;
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 16, 4, buf, len, true);
}

int cifs_proc_init() {
    proc_dir_entry* dir = proc_mkdir("fs/cifs", nullptr);
    if (!dir) return -ENOMEM;
    static constexpr file_operations debug_fops = single_show_fops<cifs_debug_data_proc_show>;
    proc_create("DebugData", 0, dir, &debug_fops);
    proc_create("Stats", 0, dir, &cifs_stats_proc_fops);
    proc_create("cifsFYI", 0, dir, &cifs_fyi_fops);
    proc_create("traceSMB", 0, dir, &switch_file<&traceSMB>::fops);
    proc_create("UlvekExtensionsEnabled", 0, dir, &switch_file<&ulvekExtEnabled>::fops);
    proc_create("SecurityFlags", 0, dir, &secflags_fops);
    proc_create("LookupCacheEnabled", 0, dir, &switch_file<&lookupCacheEnabled>::fops);
    return 0;
}

}  // namespace cifs
