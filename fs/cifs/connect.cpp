// Connections to SMB servers: finding one a mount may share or making one
// (socket and the "cifsd" thread that alone reads it), reading frames and
// handing each to the request it answers, reconnecting after a failure,
// and the mount sequence of connection, session and tree connection.
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/cred.h>
#include <ulvek/key.h>
#include <ulvek/kthread.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/socket.h>
#include <net/sock.h>

#include "cifsglob.h"

namespace cifs {

void cifs_fail_mids(cifs_tcp_session* server, int state);

namespace {

// Socket levels and options of TCP.
constexpr int IPPROTO_TCP = 6, SOL_TCP = 6, TCP_NODELAY = 1;
constexpr u32 RFC1001_PORT = 139;
constexpr unsigned long RECONNECT_PAUSE = 3 * HZ;
// Two echo intervals: a good connection silent for so long is dead, and a
// request unanswered for so long while others are answered is lost.
constexpr unsigned long SILENCE_LIMIT = 120 * HZ;
// The largest frame the thread reads: a full read response and its header.
constexpr u32 MAX_FRAME = SMB2_MAX_IO + 4096;

// The same host: IPv4 addresses, or IPv6 addresses with their scope ids.
bool same_host(const cifs_sockaddr& a, const cifs_sockaddr& b, bool scope) {
    if (a.sa.sa_family != b.sa.sa_family) return false;
    if (a.sa.sa_family == AF_INET) return a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr;
    if (a.sa.sa_family == AF_INET6)
        return !memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, 16) &&
               (!scope || a.sin6.sin6_scope_id == b.sin6.sin6_scope_id);
    return false;
}

bool match_address(const cifs_tcp_session* server, const cifs_volume_info* vol) {
    const int family = vol->dest_addr.sa.sa_family;
    if (family != AF_INET && family != AF_INET6) {
        pr_warn("CIFS: unknown address family %d\n", family);
        return false;
    }
    if (!same_host(server->dest_addr, vol->dest_addr, true)) return false;
    if (vol->src_addr.sa.sa_family == 0) return server->src_addr.sa.sa_family == 0;
    return same_host(server->src_addr, vol->src_addr, false);
}

bool match_port(const cifs_tcp_session* server, const cifs_volume_info* vol) {
    const u16 port = server->dest_addr.port();
    if (vol->port == 0) return port == SMB_PORT || port == RFC1001_PORT;
    return port == vol->port;
}

bool match_server(const cifs_tcp_session* server, const cifs_volume_info* vol) {
    if (vol->nosharesock || server->nosharesock) return false;
    if (server->dialect_ops != vol->dialect_ops || server->dialect_vals != vol->dialect_vals) return false;
    if (!match_address(server, vol) || !match_port(server, vol)) return false;
    if (vol->signing && !server->sign_required_by_mount) return false;
    // An SMB1 connection serves the security types its negotiation allows
    // (SMB2 sets every session up with NTLMSSP or Kerberos, whatever asked).
    if (server->dialect_ops == &smb1_operations && select_sectype(server, vol->security_type) == sec_unspecified)
        return false;
    return server->conn_state != state_exiting;
}

// First-level encoding: each byte as two letters, "A" plus each half.
void nb_encode(u8* out, const char* name) {
    for (int k = 0; k < 16; k++) {
        const u8 c = static_cast<u8>(name[k]);
        out[2 * k] = static_cast<u8>('A' + (c >> 4));
        out[2 * k + 1] = static_cast<u8>('A' + (c & 0xF));
    }
}

// The RFC 1001 session request a server on port 139 waits for before SMB.
int send_session_request(cifs_tcp_session* server) {
    u8 req[72];
    req[0] = 0x81;
    req[1] = 0;
    req[2] = 0;
    req[3] = 68;
    char called[16], calling[16];
    if (server->server_nb_name[0]) {
        memcpy(called, server->server_nb_name, 16);
    } else {
        memset(called, ' ', 16);
        memcpy(called, "*SMBSERVER", 10);
    }
    if (server->client_nb_name[0]) memcpy(calling, server->client_nb_name, 16);
    else memcpy(calling, "ULVEK_CIFS_CLNT", 16);
    req[4] = 32;
    nb_encode(req + 5, called);
    req[37] = 0;
    req[38] = 32;
    nb_encode(req + 39, calling);
    req[71] = 0;
    kvec v = {req, sizeof(req)};
    smb_rqst rqst = {&v, 1};
    mutex_lock(&server->srv_mutex);
    const int rc = smb_send_rqst(server, &rqst);
    mutex_unlock(&server->srv_mutex);
    // The server answers with a frame the demultiplex thread skips; a
    // moment lets it come before the negotiate.
    usleep_range(1000, 2000);
    return rc;
}

int generic_ip_connect(cifs_tcp_session* server) {
    socket* sock = nullptr;
    int rc = sock_create_kern(server->dest_addr.sa.sa_family, SOCK_STREAM, IPPROTO_TCP, &sock);
    if (rc < 0) return rc;
    if (server->src_addr.sa.sa_family) {
        rc = kernel_bind(sock, &server->src_addr.sa, server->src_addr.len());
        if (rc < 0) {
            sock_release(sock);
            return rc;
        }
    }
    int one = 1;
    ignore_result(kernel_setsockopt(sock, SOL_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof(one)));
    // A receive returns now and then, so that a silent server is noticed;
    // a send to a server that takes nothing gives up (the caller retries
    // a few times, then the connection is made again).
    sock->sk->sk_rcvtimeo = 7 * HZ;
    sock->sk->sk_sndtimeo = 5 * HZ;
    if (server->no_autotune) {
        // Fixed buffers, large enough for a full read or write in flight.
        lock_sock(sock->sk);
        if (sock->sk->sk_sndbuf < 200 * 1024) sock->sk->sk_sndbuf = 200 * 1024;
        if (sock->sk->sk_rcvbuf < 140 * 1024) sock->sk->sk_rcvbuf = 140 * 1024;
        sock->sk->sk_userlocks |= SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK;
        release_sock(sock->sk);
    }
    rc = kernel_connect(sock, &server->dest_addr.sa, server->dest_addr.len(), 0);
    if (rc < 0) {
        sock_release(sock);
        return rc;
    }
    mutex_lock(&server->srv_mutex);
    server->sock = sock;
    mutex_unlock(&server->srv_mutex);
    if (server->dest_addr.port() != RFC1001_PORT) return 0;
    rc = send_session_request(server);
    if (rc) {
        mutex_lock(&server->srv_mutex);
        server->sock = nullptr;
        mutex_unlock(&server->srv_mutex);
        sock_release(sock);
    }
    return rc;
}

int read_from_socket(cifs_tcp_session* server, u8* buf, u32 len) {
    kvec v = {buf, len};
    return cifs_readv_from_socket(server, &v, 1, len);
}

// Requests a server may rightly hold for as long as it likes: lock waits
// and change notifications. Over SMB1 they are the requests sent to wait
// (LOCKING_ANDX with a time-out, a POSIX lock's TRANSACTION2), not every
// request of their commands: stat, readdir and statfs are TRANSACTION2s
// too, and their answers come at once.
bool may_wait_on_server(const cifs_tcp_session* server, const MidQEntry* mid) {
    if (server->dialect_ops->smb1) return mid->blocking;
    return mid->cmd == SMB2_LOCK || mid->cmd == SMB2_CHANGE_NOTIFY;
}

// A request left unanswered for two echo intervals by a server that
// answers others (its echoes keep the connection from looking dead) was
// lost: its reader would wait for ever with its pages locked.
bool has_lost_request(cifs_tcp_session* server) {
    bool lost = false;
    spin_lock(&GlobalMid_Lock);
    MidQEntry* mid;
    list_for_each_entry(mid, &server->pending_mids, mid_link) {
        if (mid->req_state != req_submitted || may_wait_on_server(server, mid)) continue;
        if (time_after(jiffies, mid->alloc_time + SILENCE_LIMIT)) {
            lost = true;
            break;
        }
    }
    spin_unlock(&GlobalMid_Lock);
    return lost;
}

// Every 60 s: an echo on a good connection that heard nothing for 59 s;
// a connection that lost a request is given up (its requests are sent
// again after the reconnect, or fail on a soft mount).
void cifs_echo_request(work_item* work) {
    cifs_tcp_session* server = container_of(to_delayed_work(work), cifs_tcp_session, echo_work);
    if (read_once(server->conn_state) == state_exiting) return;
    if (read_once(server->conn_state) == state_good && has_lost_request(server)) {
        pr_warn("CIFS: %s left a request unanswered for 120 s: reconnecting\n", server->host_name);
        cifs_reconnect_soon(server);
    }
    // (Without a credit of its own the server could not take one.)
    const bool can_echo = server->dialect_ops->smb1 || read_once(server->echoes_enabled);
    if (read_once(server->conn_state) == state_good && server->dialect_ops->echo && can_echo &&
        time_after(jiffies, server->last_response + 59 * HZ))
        ignore_result(server->dialect_ops->echo(server));
    if (read_once(server->conn_state) != state_exiting) queue_delayed_work(cifs_echo_wq(), &server->echo_work, 60 * HZ);
}

void mark_for_reconnect(cifs_tcp_session* server) {
    spin_lock(&cifs_tcp_ses_lock);
    cifs_ses* ses;
    list_for_each_entry(ses, &server->sessions, smb_ses_link) {
        ses->reconnect_needed = true;
        ses->ipc_tree_id = 0;
        cifs_tcon* tcon;
        list_for_each_entry(tcon, &ses->tcons, tcon_link) tcon->reconnect_needed = true;
    }
    spin_unlock(&cifs_tcp_ses_lock);
}

int cifs_demultiplex_thread(void* arg) {
    auto* server = static_cast<cifs_tcp_session*>(arg);
    // The answers that let reclaim free memory (write-back) must still be
    // read when memory is short. (The thread is not frozen with the box:
    // it waits in socket reads of up to 7 s, which a freeze would have to
    // sit out before the box could sleep; the devices stop its traffic.)
    current->flags |= PF_MEMALLOC;
    atomic_inc(&tcpSesAllocCount);
    u8 prefix[4];
    while (server->conn_state != state_exiting) {
        if (server->reconnecting || !server->sock) {
            cifs_reconnect(server);
            continue;
        }
        int rc = read_from_socket(server, prefix, 4);
        if (rc < 0) {
            if (rc != -ESHUTDOWN) cifs_reconnect(server);
            continue;
        }
        const u32 len = get_rfc1002_length(prefix);
        switch (prefix[0]) {
        case 0x00: break;
        case 0x82:
        case 0x85: continue;
        case 0x83:
            // Refused on the NetBIOS port (some servers answer so): the
            // next connection goes to the SMB port.
            msleep(1000);
            cifs_set_port(&server->dest_addr, SMB_PORT);
            cifs_reconnect(server);
            continue;
        default: cifs_reconnect(server); continue;
        }
        // (Only a read's own receive handler takes frames past MAX_FRAME,
        // its data going straight to the reader.)
        if (len < (server->dialect_ops->smb1 ? 32u : 64u) || len > MAX_FRAME + CIFS_IO_MAX_BYTES) {
            pr_err("CIFS: SMB response too %s (%u bytes)\n", len > MAX_FRAME ? "long" : "short", len);
            cifs_reconnect(server);
            continue;
        }
        // The header first: a request with a receive handler of its own
        // (a read) takes the rest of its frame straight off the socket.
        const bool smb1 = server->dialect_ops->smb1;
        const u32 hdr_len = smb1 ? 32 : 64;
        u8 head[4 + 64];
        memcpy(head, prefix, 4);
        rc = read_from_socket(server, head + 4, hdr_len);
        if (rc < 0) {
            if (rc != -ESHUTDOWN) cifs_reconnect(server);
            continue;
        }
        const u8* h = head + 4;
        // A response (not an interim one, not part of a compound) with its
        // id and command.
        const bool plain2 = !smb1 && get32(h) == 0x424D53FE && (get32(h + 16) & SMB2_FLAGS_SERVER_TO_REDIR) &&
                            get32(h + 8) != STATUS_PENDING && !(get32(h + 16) & 0x4) && !get32(h + 20);
        const bool plain1 = smb1 && get32(h) == 0x424D53FF && (h[9] & 0x80);
        if (plain1 || plain2) {
            spin_lock(&GlobalMid_Lock);
            MidQEntry* mid = smb2_find_mid(server, plain2 ? get64(h + 24) : get16(h + 30));
            // (An answer naming another command goes the common way, to
            // fail there.)
            const bool own = mid && mid->receive_fn && (plain2 ? get16(h + 12) : h[4]) == mid->cmd;
            if (own) cifs_claim_mid(server, mid);
            spin_unlock(&GlobalMid_Lock);
            if (own) {
                rc = mid->receive_fn(server, mid, head, len);
                if (rc >= 0) {
                    server->last_response = jiffies;
                    mid->done_fn(mid);
                }
                cifs_unclaim_mid(server);
                if (rc < 0 && rc != -ESHUTDOWN) cifs_reconnect(server);
                continue;
            }
        }
        if (len > MAX_FRAME) {
            pr_err("CIFS: SMB response too long (%u bytes)\n", len);
            cifs_reconnect(server);
            continue;
        }
        auto* buf = cifs_buf_get(len + 4);
        if (!buf) {
            // The frame cannot be kept: it goes, and with it the connection.
            msleep(1000);
            cifs_reconnect(server);
            continue;
        }
        memcpy(buf, head, 4 + hdr_len);
        rc = len > hdr_len ? read_from_socket(server, buf + 4 + hdr_len, len - hdr_len) : 0;
        if (rc < 0) {
            cifs_buf_release(buf);
            if (rc != -ESHUTDOWN) cifs_reconnect(server);
            continue;
        }
        server->last_response = jiffies;
        dump_smb(buf, len + 4);
        const u8* hdr = buf + 4;
        const bool malformed = server->dialect_ops->check_message(buf, len + 4) != 0;
        // Credits come with every answer, interim ones included.
        if (!smb1 && !malformed && get32(hdr) == 0x424D53FE && (get32(hdr + 16) & SMB2_FLAGS_SERVER_TO_REDIR) &&
            get32(hdr + 8) == STATUS_PENDING) {
            // The server is working on it: the request is not lost.
            spin_lock(&GlobalMid_Lock);
            if (MidQEntry* mid = smb2_find_mid(server, get64(hdr + 24))) mid->alloc_time = jiffies;
            spin_unlock(&GlobalMid_Lock);
            spin_lock(&server->credit_lock);
            const int credits = server->credit_count + get16(hdr + 14);
            server->credit_count = credits > SMB2_MAX_CREDITS ? SMB2_MAX_CREDITS : credits;
            spin_unlock(&server->credit_lock);
            wake_up(&server->request_q);
            cifs_buf_release(buf);
            continue;
        }
        spin_lock(&GlobalMid_Lock);
        MidQEntry* mid = nullptr;
        if (!smb1 && get32(hdr) == 0x424D53FE) mid = smb2_find_mid(server, get64(hdr + 24));
        else if (smb1 && get32(hdr) == 0x424D53FF && (hdr[9] & 0x80)) mid = smb2_find_mid(server, get16(hdr + 30));
        // Found, it is this thread's to complete: an unmount's cancel of
        // the requests in flight leaves it alone and waits for it.
        if (mid) cifs_claim_mid(server, mid);
        spin_unlock(&GlobalMid_Lock);
        if (mid) {
            // A callback has no one to check the command it is answered
            // with: an answer to another one is taken as malformed.
            const bool other_cmd = mid->done_fn && (smb1 ? hdr[4] : get16(hdr + 12)) != mid->cmd;
            cifs_complete_mid(server, mid, buf, len + 4, malformed || other_cmd);
            cifs_unclaim_mid(server);
            continue;
        }
        if (!malformed && server->dialect_ops->is_valid_oplock_break(buf, server)) {
            cifs_buf_release(buf);
            continue;
        }
        pr_debug("CIFS: No task to wake, unknown frame received! NumMids %d\n", atomic_read(&midCount));
        cifs_buf_release(buf);
    }
    // Teardown: nobody else holds the connection now.
    mutex_lock(&server->srv_mutex);
    if (server->sock) {
        sock_release(server->sock);
        server->sock = nullptr;
    }
    mutex_unlock(&server->srv_mutex);
    cifs_fail_mids(server, req_shutdown);
    msleep(125);
    cifs_crypto_shash_release(server);
    cifs_free_key(&server->signing_key, &server->signing_key_len);
    kfree(server->host_name);
    kfree(server);
    atomic_dec(&tcpSesAllocCount);
    return 0;
}

}  // namespace

// Reads len bytes into the vectors, however the socket splits them.
int cifs_readv_from_socket(cifs_tcp_session* server, kvec* iov, unsigned n, u32 len) {
    u32 got = 0;
    while (got < len) {
        if (server->conn_state == state_exiting) return -ESHUTDOWN;
        // A sender found the connection broken.
        if (read_once(server->conn_state) == state_need_reconnect && !server->reconnecting) return -ECONNABORTED;
        // Echoes keep a good connection talking: silence this long means
        // the server or the way to it is gone (a pulled cable).
        if (read_once(server->conn_state) == state_good && time_after(jiffies, server->last_response + SILENCE_LIMIT)) {
            pr_info("CIFS: Server %s has not responded in 120 seconds. Reconnecting...\n", server->host_name);
            return -ECONNABORTED;
        }
        while (n && !iov->iov_len) {
            iov++;
            n--;
        }
        if (!n) return -EIO;
        msghdr msg = {};
        const int rc = kernel_recvmsg(server->sock, &msg, iov, n, len - got, 0);
        if (server->conn_state == state_exiting) return -ESHUTDOWN;
        if (rc == -EAGAIN || rc == -EINTR || rc == -ERESTARTSYS) {
            msleep(1);
            continue;
        }
        if (rc <= 0) return rc ? rc : -ECONNABORTED;
        got += rc;
        // Step past what was filled (the socket layer may not have).
        u32 done = static_cast<u32>(rc);
        while (n && done >= iov->iov_len) {
            done -= static_cast<u32>(iov->iov_len);
            iov++;
            n--;
        }
        if (n && done) {
            iov->iov_base = static_cast<u8*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return static_cast<int>(got);
}

int cifs_discard_from_socket(cifs_tcp_session* server, u32 len) {
    u8 scratch[256];
    while (len) {
        const u32 n = len < sizeof(scratch) ? len : sizeof(scratch);
        const int rc = read_from_socket(server, scratch, n);
        if (rc < 0) return rc;
        len -= n;
    }
    return 0;
}

// Before a request on TCON: waits while the connection is being made
// again (a soft mount up to 10 s; NEVER_WAIT requests, which only let go
// of something, not at all), then signs in and connects the tree afresh
// if the old connection took them. A request naming a file id of the old
// connection then gets EAGAIN, so that its caller opens the file again.
int cifs_reconnect_tcon(cifs_tcon* tcon, bool never_wait, bool carries_fid) {
    cifs_ses* ses = tcon->owner_ses;
    if (!ses || ses->ses_state == state_exiting || !ses->conn) return -EIO;
    cifs_tcp_session* server = ses->conn;
    // The tree connect's own queries, made by the task reconnecting: a
    // connection lost again meanwhile fails them, since waiting for it or
    // connecting again would wait for the mutex this task holds.
    if (read_once(ses->reconnect_owner) == current) {
        const bool lost = read_once(server->conn_state) == state_need_reconnect || ses->reconnect_needed ||
                          tcon->reconnect_needed;
        return lost ? -EAGAIN : 0;
    }
    while (read_once(server->conn_state) == state_need_reconnect) {
        if (never_wait) return -EAGAIN;
        ignore_result(wait_event_timeout(server->response_q,
                                         read_once(server->conn_state) != state_need_reconnect, 10 * HZ));
        if (read_once(server->conn_state) != state_need_reconnect) break;
        if (!tcon->hard) return -EHOSTDOWN;
        if (fatal_signal_pending(current)) return -ERESTARTSYS;
    }
    if (!ses->reconnect_needed && !tcon->reconnect_needed) return 0;
    nls_charset* nls = load_nls_default();
    mutex_lock(&ses->session_mutex);
    write_once(ses->reconnect_owner, current);
    int rc = cifs_negotiate_protocol(0, ses);
    // The credentials are read as the mount that gave them reads them.
    if (!rc && ses->reconnect_needed) rc = cifs_setup_session(0, ses, ses->local_nls ? ses->local_nls : nls);
    if (!rc && tcon->reconnect_needed) {
        spin_lock(&cifs_file_list_lock);
        cifsFileInfo* f;
        // Handles and the rights they held went with the connection.
        list_for_each_entry(f, &tcon->open_files, tlist) f->invalid_handle = f->break_cancelled = true;
        spin_unlock(&cifs_file_list_lock);
        rc = server->dialect_ops->tcon(0, ses, tcon->tree_name, tcon, nls);
        if (!rc) {
            atomic_inc(&tconInfoReconnectCount);
            write_once(tcon->reconnects, tcon->reconnects + 1);
        }
    }
    write_once(ses->reconnect_owner, static_cast<task_struct*>(nullptr));
    mutex_unlock(&ses->session_mutex);
    unload_nls(nls);
    if (carries_fid) return -EAGAIN;
    return rc;
}

// Marks everything for reconnection, drops the socket, fails the requests
// in flight for retry and connects again, every 3 s until it works.
int cifs_reconnect(cifs_tcp_session* server) {
    spin_lock(&GlobalMid_Lock);
    if (server->conn_state == state_exiting) {
        spin_unlock(&GlobalMid_Lock);
        return 0;
    }
    server->conn_state = state_need_reconnect;
    spin_unlock(&GlobalMid_Lock);
    server->reconnecting = true;
    server->max_buf = 0;
    server->smb2_max_read = 0;
    mark_for_reconnect(server);
    mutex_lock(&server->srv_mutex);
    if (server->sock) {
        ignore_result(kernel_sock_shutdown(server->sock, SHUT_WR));
        sock_release(server->sock);
        server->sock = nullptr;
    }
    server->sign_seq = 0;
    server->session_established = false;
    server->last_response = jiffies;
    mutex_unlock(&server->srv_mutex);
    cifs_fail_mids(server, req_retry);
    int rc = 0;
    while (server->conn_state == state_need_reconnect) {
        // A server that takes the connection and drops it again (its
        // negotiate refused) gets one attempt every 3 s, not a storm.
        const unsigned long due = server->last_connect + RECONNECT_PAUSE;
        if (server->last_connect && time_before(jiffies, due)) {
            msleep(jiffies_to_msecs(due - jiffies));
            continue;
        }
        rc = generic_ip_connect(server);
        server->last_connect = jiffies | 1;
        if (rc) continue;
        atomic_inc(&tcpSesReconnectCount);
        spin_lock(&GlobalMid_Lock);
        if (server->conn_state != state_exiting) server->conn_state = state_need_negotiate;
        spin_unlock(&GlobalMid_Lock);
    }
    server->reconnecting = false;
    wake_up_all(&server->response_q);
    return rc;
}

cifs_tcp_session* connect_to_server(cifs_volume_info* vol) {
    spin_lock(&cifs_tcp_ses_lock);
    cifs_tcp_session* s;
    list_for_each_entry(s, &cifs_tcp_ses_list, tcp_ses_link) {
        if (match_server(s, vol)) {
            s->conn_refs++;
            spin_unlock(&cifs_tcp_ses_lock);
            return s;
        }
    }
    spin_unlock(&cifs_tcp_ses_lock);
    auto* server = static_cast<cifs_tcp_session*>(kzalloc(sizeof(cifs_tcp_session), GFP_KERNEL));
    if (!server) return static_cast<cifs_tcp_session*>(ERR_PTR(-ENOMEM));
    server->dialect_ops = vol->dialect_ops;
    server->dialect_vals = vol->dialect_vals;
    const char* host = vol->unc + 2;
    const char* end = strchr(host, '\\');
    server->host_name = end ? kstrndup(host, end - host, GFP_KERNEL) : nullptr;
    if (!server->host_name) {
        kfree(server);
        return static_cast<cifs_tcp_session*>(ERR_PTR(end ? -ENOMEM : -EINVAL));
    }
    server->nosharesock = vol->nosharesock;
    server->no_block_send = vol->noblocksend;
    server->no_autotune = vol->noautotune;
    server->sign_required_by_mount = vol->signing;
    server->oplocks_enabled = enable_oplocks;
    server->credit_count = 1;
    init_waitqueue_head(&server->response_q);
    init_waitqueue_head(&server->request_q);
    INIT_LIST_HEAD(&server->pending_mids);
    INIT_LIST_HEAD(&server->sessions);
    mutex_init(&server->srv_mutex);
    for (mutex& m : server->verify_mutex) mutex_init(&m);
    spin_lock_init(&server->credit_lock);
    server->last_response = jiffies;
    get_random_bytes(server->client_guid, 16);
    memcpy(&server->dest_addr, &vol->dest_addr, sizeof(server->dest_addr));
    memcpy(&server->src_addr, &vol->src_addr, sizeof(server->src_addr));
    server->conn_state = state_new;
    server->conn_refs = 1;
    int rc;
    memcpy(server->client_nb_name, vol->source_nb_name, 16);
    memcpy(server->server_nb_name, vol->target_nb_name, 16);
    if (vol->port == 0) {
        cifs_set_port(&server->dest_addr, SMB_PORT);
        rc = generic_ip_connect(server);
        if (rc < 0) {
            cifs_set_port(&server->dest_addr, RFC1001_PORT);
            rc = generic_ip_connect(server);
        }
    } else {
        rc = generic_ip_connect(server);
    }
    if (rc < 0) {
        kfree(server->host_name);
        kfree(server);
        return static_cast<cifs_tcp_session*>(ERR_PTR(rc));
    }
    server->conn_state = state_need_negotiate;
    task_struct* t = kthread_run(cifs_demultiplex_thread, server, "cifsd");
    if (IS_ERR(t)) {
        sock_release(server->sock);
        kfree(server->host_name);
        kfree(server);
        return static_cast<cifs_tcp_session*>(static_cast<void*>(t));
    }
    server->demux_task = t;
    INIT_DELAYED_WORK(&server->echo_work, cifs_echo_request);
    spin_lock(&cifs_tcp_ses_lock);
    list_add(&server->tcp_ses_link, &cifs_tcp_ses_list);
    spin_unlock(&cifs_tcp_ses_lock);
    cifs_fscache_get_client_cookie(server);
    queue_delayed_work(cifs_echo_wq(), &server->echo_work, 60 * HZ);
    return server;
}

void cifs_put_tcp_session(cifs_tcp_session* server) {
    spin_lock(&cifs_tcp_ses_lock);
    if (--server->conn_refs > 0) {
        spin_unlock(&cifs_tcp_ses_lock);
        return;
    }
    list_del_init(&server->tcp_ses_link);
    spin_unlock(&cifs_tcp_ses_lock);
    cifs_fscache_release_client_cookie(server);
    cancel_delayed_work_sync(&server->echo_work);
    spin_lock(&GlobalMid_Lock);
    server->conn_state = state_exiting;
    spin_unlock(&GlobalMid_Lock);
    // Wakes the thread out of its receive; it frees the record.
    mutex_lock(&server->srv_mutex);
    if (server->sock) ignore_result(kernel_sock_shutdown(server->sock, SHUT_RDWR));
    mutex_unlock(&server->srv_mutex);
    wake_up_all(&server->response_q);
    wake_up_all(&server->request_q);
}

// ---- sessions ----

int cifs_enable_signing(cifs_tcp_session* server, bool mnt_sign_required) {
    const bool srv_required = server->security_mode & server->dialect_vals->signing_required_bits;
    const bool srv_enabled = server->security_mode & server->dialect_vals->signing_enabled_bits;
    // The client-wide policy (/proc/fs/cifs/SecurityFlags) may require
    // signing of every mount, or forbid it.
    if ((global_secflags & CIFSSEC_MUST_SIGN) == CIFSSEC_MUST_SIGN) mnt_sign_required = true;
    if (srv_required && !mnt_sign_required && !(global_secflags & CIFSSEC_MAY_SIGN)) {
        pr_err("CIFS: Server requires signing, but the security flags do not allow it\n");
        return -ENOTSUPP;
    }
    if (mnt_sign_required) {
        if (!srv_enabled) {
            pr_err("CIFS: Server does not support signing!\n");
            return -ENOTSUPP;
        }
        server->signing = true;
    } else if (srv_required) {
        server->signing = true;
    } else {
        server->signing = false;
    }
    return 0;
}

int cifs_negotiate_protocol(unsigned xid, cifs_ses* ses) {
    cifs_tcp_session* server = ses->conn;
    if (server->smb2_max_read && server->conn_state == state_good) return 0;
    // A new connection grants one credit, whatever the old one had left.
    spin_lock(&server->credit_lock);
    server->credit_count = 1;
    server->echo_credit = server->break_credit = 0;
    server->bad_signatures = 0;
    spin_unlock(&server->credit_lock);
    int rc = server->dialect_ops->negotiate(xid, ses);
    if (rc == -EAGAIN) rc = -EHOSTDOWN;
    spin_lock(&GlobalMid_Lock);
    if (rc == 0) {
        if (server->conn_state == state_need_negotiate) server->conn_state = state_good;
        else rc = -EHOSTDOWN;
    }
    spin_unlock(&GlobalMid_Lock);
    return rc;
}

// A session set-up succeeded: the signing keys and sequence numbers
// start with the first session of the connection (SMB 3 derives a key
// per session), and the session is in service.
int cifs_session_established(cifs_ses* ses) {
    cifs_tcp_session* server = ses->conn;
    mutex_lock(&server->srv_mutex);
    if (server->signing && server->dialect_ops->generate_smb3signingkey) {
        const int rc = server->dialect_ops->generate_smb3signingkey(ses);
        if (rc) {
            mutex_unlock(&server->srv_mutex);
            return rc;
        }
    }
    if (!server->session_established) {
        // SMB1 signs with the whole authentication key: the session key
        // and, for NTLM and NTLMv2, the response after it.
        if (server->signing && ses->auth_response.len) {
            u8* key = static_cast<u8*>(kmemdup(ses->auth_response.response, ses->auth_response.len, GFP_KERNEL));
            if (!key) {
                mutex_unlock(&server->srv_mutex);
                return -ENOMEM;
            }
            // Replies are checked outside srv_mutex, each under one of the
            // verify slots: the key changes with all of them held.
            u8* old = server->signing_key;
            u32 old_len = server->signing_key_len;
            for (mutex& m : server->verify_mutex) mutex_lock(&m);
            server->signing_key = key;
            server->signing_key_len = ses->auth_response.len;
            for (mutex& m : server->verify_mutex) mutex_unlock(&m);
            cifs_free_key(&old, &old_len);
        }
        server->sign_seq = 2;
        server->session_established = true;
    }
    mutex_unlock(&server->srv_mutex);
    spin_lock(&GlobalMid_Lock);
    ses->reconnect_needed = false;
    ses->ses_state = state_good;
    spin_unlock(&GlobalMid_Lock);
    return 0;
}

int cifs_setup_session(unsigned xid, cifs_ses* ses, nls_charset* nls) {
    // The dialect chooses the exchange (and records the type it used).
    return ses->conn->dialect_ops->sess_setup(xid, ses, nls);
}

namespace {

cifs_ses* cifs_find_smb_ses(cifs_tcp_session* server, cifs_volume_info* vol) {
    spin_lock(&cifs_tcp_ses_lock);
    cifs_ses* ses;
    list_for_each_entry(ses, &server->sessions, smb_ses_link) {
        if (ses->ses_state == state_exiting) continue;
        const bool same_user = (!ses->username && !vol->username) ||
                               (ses->username && vol->username && !strcmp(ses->username, vol->username));
        const bool same_pass = (!ses->password && !vol->password) ||
                               (ses->password && vol->password && !strcmp(ses->password, vol->password));
        // A Kerberos session is only for the user whose ticket it used.
        const bool same_sec = ses->security_type == sec_kerberos
                                  ? vol->security_type == sec_kerberos && ses->cred_uid == vol->key_uid
                                  : vol->security_type == sec_unspecified || vol->security_type == ses->security_type;
        if (same_sec && same_user && same_pass && ses->signing == vol->signing) {
            ses->ses_refs++;
            spin_unlock(&cifs_tcp_ses_lock);
            return ses;
        }
    }
    spin_unlock(&cifs_tcp_ses_lock);
    return nullptr;
}

void sesInfoFree(cifs_ses* ses) {
    if (!ses) return;
    if (ses->password) {
        memzero_explicit(ses->password, strlen(ses->password));
        kfree(ses->password);
    }
    kfree(ses->username);
    kfree(ses->domain);
    if (ses->local_nls) unload_nls(ses->local_nls);
    kfree(ses->server_os);
    kfree(ses->server_nos);
    kfree(ses->server_domain);
    cifs_free_key(&ses->auth_response.response, &ses->auth_response.len);
    kfree(ses->ntlmssp);
    kfree(ses);
    atomic_dec(&sesInfoAllocCount);
}

void cifs_put_smb_ses(cifs_ses* ses) {
    cifs_tcp_session* server = ses->conn;
    spin_lock(&cifs_tcp_ses_lock);
    if (--ses->ses_refs > 0) {
        spin_unlock(&cifs_tcp_ses_lock);
        return;
    }
    ses->ses_state = state_exiting;
    spin_unlock(&cifs_tcp_ses_lock);
    ignore_result(server->dialect_ops->logoff(0, ses));
    spin_lock(&cifs_tcp_ses_lock);
    list_del_init(&ses->smb_ses_link);
    spin_unlock(&cifs_tcp_ses_lock);
    sesInfoFree(ses);
    cifs_put_tcp_session(server);
}

cifs_ses* cifs_get_smb_ses(cifs_tcp_session* server, cifs_volume_info* vol) {
    const unsigned xid = _get_xid();
    cifs_ses* ses = cifs_find_smb_ses(server, vol);
    if (ses) {
        // One reference on the connection is enough for the session.
        cifs_put_tcp_session(server);
        mutex_lock(&ses->session_mutex);
        int rc = cifs_negotiate_protocol(xid, ses);
        if (!rc && ses->reconnect_needed) rc = cifs_setup_session(xid, ses, vol->charset);
        mutex_unlock(&ses->session_mutex);
        _free_xid(xid);
        if (rc) {
            cifs_put_smb_ses(ses);
            return static_cast<cifs_ses*>(ERR_PTR(rc));
        }
        return ses;
    }
    ses = static_cast<cifs_ses*>(kzalloc(sizeof(cifs_ses), GFP_KERNEL));
    int rc = -ENOMEM;
    if (!ses) goto fail;
    atomic_inc(&sesInfoAllocCount);
    ses->ses_state = state_new;
    ses->ses_refs = 1;
    INIT_LIST_HEAD(&ses->tcons);
    INIT_LIST_HEAD(&ses->smb_ses_link);
    mutex_init(&ses->session_mutex);
    ses->conn = server;
    if (server->dest_addr.sa.sa_family == AF_INET6)
        snprintf(ses->server_name, sizeof(ses->server_name), "%pI6", &server->dest_addr.sin6.sin6_addr);
    else
        snprintf(ses->server_name, sizeof(ses->server_name), "%pI4", &server->dest_addr.sin.sin_addr);
    if (vol->username && !(ses->username = kstrdup(vol->username, GFP_KERNEL))) goto fail;
    if (vol->password && !(ses->password = kstrdup(vol->password, GFP_KERNEL))) goto fail;
    if (vol->domain && !(ses->domain = kstrdup(vol->domain, GFP_KERNEL))) goto fail;
    if (vol->charset) ses->local_nls = load_nls(vol->charset->charset);
    ses->local_uid = vol->local_uid;
    ses->cred_uid = vol->key_uid;
    ses->security_type = vol->security_type;
    ses->signing = vol->signing;
    mutex_lock(&ses->session_mutex);
    rc = cifs_negotiate_protocol(xid, ses);
    if (!rc) rc = cifs_setup_session(xid, ses, vol->charset);
    mutex_unlock(&ses->session_mutex);
    if (rc) goto fail;
    spin_lock(&cifs_tcp_ses_lock);
    list_add(&ses->smb_ses_link, &server->sessions);
    spin_unlock(&cifs_tcp_ses_lock);
    _free_xid(xid);
    return ses;
fail:
    sesInfoFree(ses);
    _free_xid(xid);
    cifs_put_tcp_session(server);
    return static_cast<cifs_ses*>(ERR_PTR(rc));
}

}  // namespace

void cifs_put_tcon(cifs_tcon* tcon) {
    cifs_ses* ses = tcon->owner_ses;
    spin_lock(&cifs_tcp_ses_lock);
    if (--tcon->tc_refs > 0) {
        spin_unlock(&cifs_tcp_ses_lock);
        return;
    }
    list_del_init(&tcon->tcon_link);
    spin_unlock(&cifs_tcp_ses_lock);
    ignore_result(OPS(tcon)->tdis(0, tcon));
    cifs_fscache_release_super_cookie(tcon);
    kfree(tcon);
    atomic_dec(&tconInfoAllocCount);
    cifs_put_smb_ses(ses);
}

namespace {

cifs_tcon* cifs_get_tcon(cifs_ses* ses, cifs_volume_info* vol) {
    spin_lock(&cifs_tcp_ses_lock);
    cifs_tcon* t;
    list_for_each_entry(t, &ses->tcons, tcon_link) {
        if (!strcmp(t->tree_name, vol->unc) && t->seal == vol->seal && t->tree_state != state_exiting) {
            t->tc_refs++;
            spin_unlock(&cifs_tcp_ses_lock);
            cifs_put_smb_ses(ses);
            return t;
        }
    }
    spin_unlock(&cifs_tcp_ses_lock);
    auto* tcon = static_cast<cifs_tcon*>(kzalloc(sizeof(cifs_tcon), GFP_KERNEL));
    if (!tcon) {
        cifs_put_smb_ses(ses);
        return static_cast<cifs_tcon*>(ERR_PTR(-ENOMEM));
    }
    atomic_inc(&tconInfoAllocCount);
    tcon->tc_refs = 1;
    INIT_LIST_HEAD(&tcon->open_files);
    spin_lock_init(&tcon->stat_lock);
    INIT_LIST_HEAD(&tcon->pending_open_list);
    INIT_LIST_HEAD(&tcon->tcon_link);
    tcon->owner_ses = ses;
    tcon->tree_state = state_new;
    tcon->hard = vol->hard;
    tcon->nocase = vol->nocase;
    tcon->local_lease = vol->locallease;
    tcon->seal = vol->seal;
    tcon->nounix = vol->nounix;
    const unsigned xid = _get_xid();
    const int rc = ses->conn->dialect_ops->tcon(xid, ses, vol->unc, tcon, vol->charset);
    _free_xid(xid);
    if (vol->nodfs) tcon->share_flags &= ~SMB_SHARE_IS_IN_DFS;
    if (rc) {
        kfree(tcon);
        atomic_dec(&tconInfoAllocCount);
        cifs_put_smb_ses(ses);
        return static_cast<cifs_tcon*>(ERR_PTR(rc));
    }
    spin_lock(&cifs_tcp_ses_lock);
    list_add(&tcon->tcon_link, &ses->tcons);
    spin_unlock(&cifs_tcp_ses_lock);
    cifs_fscache_get_super_cookie(tcon);
    return tcon;
}

// One read or write carries a credit's 64 KiB, or, where the server
// takes multi-credit requests, as much as a request record holds.
u32 negotiate_io_size(u32 asked, u32 server_max, bool large_mtu) {
    const u32 most = large_mtu ? CIFS_IO_MAX_BYTES : SMB2_MAX_IO;
    u32 v = asked ? asked : most;
    if (v > most) v = most;
    if (server_max && v > server_max) v = server_max;
    return v & ~(PAGE_SIZE - 1) ? v & ~(PAGE_SIZE - 1) : PAGE_SIZE;
}

}  // namespace

namespace {

// A multiuser mount's credentials for a user: a "logon" key of the
// user's, by server address and then by domain, holding "user:password".
int cifs_set_cifscreds(cifs_volume_info* vol, cifs_ses* master) {
    cifs_tcp_session* server = master->conn;
    char desc[300];
    if (server->dest_addr.sa.sa_family == AF_INET)
        snprintf(desc, sizeof(desc), "cifs:a:%pI4", &server->dest_addr.sin.sin_addr);
    else if (server->dest_addr.sa.sa_family == AF_INET6)
        snprintf(desc, sizeof(desc), "cifs:a:%pI6c", &server->dest_addr.sin6.sin6_addr);
    else
        return -EINVAL;
    key* k = request_key(&key_type_logon, desc, "");
    if (IS_ERR(k) && master->domain) {
        snprintf(desc, sizeof(desc), "cifs:d:%s", master->domain);
        k = request_key(&key_type_logon, desc, "");
    }
    if (IS_ERR(k)) return static_cast<int>(PTR_ERR(k));
    down_read(&k->sem);
    int rc = -EINVAL;
    const auto* up = static_cast<const user_key_payload*>(k->payload.rcudata);
    const char* colon = up ? static_cast<const char*>(memchr(up->data, ':', up->datalen)) : nullptr;
    if (colon) {
        const size_t ulen = static_cast<size_t>(colon - up->data), plen = up->datalen - ulen - 1;
        if (ulen >= 1 && ulen <= 256 && plen >= 1 && plen <= 512) {
            vol->username = kstrndup(up->data, ulen, GFP_KERNEL);
            vol->password = kstrndup(colon + 1, plen, GFP_KERNEL);
            rc = vol->username && vol->password ? 0 : -ENOMEM;
        }
    }
    up_read(&k->sem);
    key_put(k);
    return rc;
}

void free_creds(cifs_volume_info* vol) {
    if (vol->password) memzero_explicit(vol->password, strlen(vol->password));
    kfree(vol->password);
    kfree(vol->username);
}

// The user's own session and tree connection on the master's connection.
cifs_tcon* cifs_construct_tcon(cifs_sb_info* cifs_sb, u32 uid) {
    cifs_tcon* master = cifs_sb->tcon;
    cifs_ses* mses = master->owner_ses;
    cifs_tcp_session* server = mses->conn;
    cifs_volume_info vol = {};
    vol.charset = cifs_sb->charset;
    vol.local_uid = vol.key_uid = uid;
    vol.unc = master->tree_name;
    vol.hard = master->hard;
    vol.nocase = master->nocase;
    vol.locallease = master->local_lease;
    vol.nounix = !master->unix_enabled;
    vol.security_type = mses->security_type;
    vol.signing = mses->signing;
    vol.dialect_ops = server->dialect_ops;
    vol.dialect_vals = server->dialect_vals;
    if (vol.security_type != sec_kerberos) {
        const int rc = cifs_set_cifscreds(&vol, mses);
        if (rc) {
            free_creds(&vol);
            return static_cast<cifs_tcon*>(ERR_PTR(rc));
        }
    }
    spin_lock(&cifs_tcp_ses_lock);
    server->conn_refs++;
    spin_unlock(&cifs_tcp_ses_lock);
    cifs_ses* ses = cifs_get_smb_ses(server, &vol);
    cifs_tcon* tcon = IS_ERR(ses) ? static_cast<cifs_tcon*>(static_cast<void*>(ses)) : cifs_get_tcon(ses, &vol);
    free_creds(&vol);
    return tcon;
}

}  // namespace

// A user's link is built without the mount's lock held, so that one
// user whose logon hangs keeps no other user waiting; that user's own
// later callers wait for the link being built.
cifs_tcon* cifs_sb_tlink(cifs_sb_info* cifs_sb, cifs_tlink** link) {
    *link = nullptr;
    cifs_tcon* master = cifs_sb->tcon;
    if (!(cifs_sb->mount_flags & MF_MULTIUSER) || !master) return master;
    const u32 uid = current->cred->fsuid;
    if (uid == master->owner_ses->local_uid) return master;
    mutex_lock(&cifs_sb->tlinks_mutex);
    cifs_tlink* t;
    cifs_tlink* found = nullptr;
    list_for_each_entry(t, &cifs_sb->tlinks, link) {
        if (t->link_uid == uid) found = t;
    }
    if (!found) {
        found = static_cast<cifs_tlink*>(kzalloc(sizeof(cifs_tlink), GFP_KERNEL));
        if (!found) {
            mutex_unlock(&cifs_sb->tlinks_mutex);
            return static_cast<cifs_tcon*>(ERR_PTR(-ENOMEM));
        }
        found->link_uid = uid;
        found->owner = cifs_sb;
        found->in_tree = true;
        found->link_tcon = static_cast<cifs_tcon*>(ERR_PTR(-EACCES));
        list_add(&found->link, &cifs_sb->tlinks);
    } else {
        for (;;) {
            found->link_refs++;
            mutex_unlock(&cifs_sb->tlinks_mutex);
            const int rc = wait_event_interruptible(cifs_sb->tlink_wq, !read_once(found->pending));
            mutex_lock(&cifs_sb->tlinks_mutex);
            found->link_refs--;
            if (rc) {
                mutex_unlock(&cifs_sb->tlinks_mutex);
                return static_cast<cifs_tcon*>(ERR_PTR(-ERESTARTSYS));
            }
            if (!found->pending) break;  // another caller started building it again
        }
        cifs_tcon* tcon = found->link_tcon;
        if (!IS_ERR(tcon) || time_before(jiffies, found->last_used + HZ)) {
            // A user without usable credentials is not asked again within a
            // second of the failed attempt; asking meanwhile does not move
            // that second on.
            if (!IS_ERR(tcon)) {
                found->last_used = jiffies;
                found->link_refs++;
                *link = found;
            }
            mutex_unlock(&cifs_sb->tlinks_mutex);
            return IS_ERR(tcon) ? static_cast<cifs_tcon*>(ERR_PTR(-EACCES)) : tcon;
        }
    }
    found->pending = true;
    found->link_refs++;
    mutex_unlock(&cifs_sb->tlinks_mutex);
    cifs_tcon* tcon = cifs_construct_tcon(cifs_sb, uid);
    mutex_lock(&cifs_sb->tlinks_mutex);
    found->link_tcon = IS_ERR(tcon) ? static_cast<cifs_tcon*>(ERR_PTR(-EACCES)) : tcon;
    found->pending = false;
    found->last_used = jiffies;
    if (IS_ERR(tcon)) found->link_refs--;
    else *link = found;
    mutex_unlock(&cifs_sb->tlinks_mutex);
    wake_up_all(&cifs_sb->tlink_wq);
    return IS_ERR(tcon) ? static_cast<cifs_tcon*>(ERR_PTR(-EACCES)) : tcon;
}

// A link stays while it is listed: pruning and unmount, which take it out
// of the list, take only links nobody uses.
void cifs_put_tlink(cifs_tlink* link) {
    if (!link || IS_ERR(link)) return;
    cifs_sb_info* cifs_sb = link->owner;
    mutex_lock(&cifs_sb->tlinks_mutex);
    const bool keep = --link->link_refs > 0 || link->in_tree;
    if (keep) link->last_used = jiffies;
    mutex_unlock(&cifs_sb->tlinks_mutex);
    if (keep) return;
    if (!IS_ERR(link->link_tcon)) cifs_put_tcon(link->link_tcon);
    kfree(link);
}

namespace {

constexpr unsigned long TLINK_IDLE_EXPIRE = 600 * HZ;

// Takes the links that nobody uses and that were not used for a while
// (all of them at unmount) out of the mount's list, and frees them.
void drop_idle_tlinks(cifs_sb_info* cifs_sb, bool all) {
    list_link gone;
    INIT_LIST_HEAD(&gone);
    mutex_lock(&cifs_sb->tlinks_mutex);
    cifs_tlink *t, *n;
    list_for_each_entry_safe(t, n, &cifs_sb->tlinks, link) {
        if (!all && (t->link_refs || time_before(jiffies, t->last_used + TLINK_IDLE_EXPIRE))) continue;
        t->in_tree = false;
        list_del(&t->link);
        list_add(&t->link, &gone);
    }
    mutex_unlock(&cifs_sb->tlinks_mutex);
    list_for_each_entry_safe(t, n, &gone, link) {
        if (!IS_ERR(t->link_tcon)) cifs_put_tcon(t->link_tcon);
        kfree(t);
    }
}

void cifs_prune_tlinks(work_item* work) {
    cifs_sb_info* cifs_sb = container_of(to_delayed_work(work), cifs_sb_info, prune_tlinks);
    drop_idle_tlinks(cifs_sb, false);
    queue_delayed_work(cifs_echo_wq(), &cifs_sb->prune_tlinks, TLINK_IDLE_EXPIRE);
}

}  // namespace

void cifs_init_tlinks(cifs_sb_info* cifs_sb) {
    INIT_LIST_HEAD(&cifs_sb->tlinks);
    mutex_init(&cifs_sb->tlinks_mutex);
    init_waitqueue_head(&cifs_sb->tlink_wq);
    INIT_DELAYED_WORK(&cifs_sb->prune_tlinks, cifs_prune_tlinks);
    queue_delayed_work(cifs_echo_wq(), &cifs_sb->prune_tlinks, TLINK_IDLE_EXPIRE);
}

int cifs_mount(cifs_sb_info* cifs_sb, cifs_volume_info* vol) {
    // Referrals followed before a chain of them counts as a loop.
    constexpr int MAX_NESTED_LINKS = 9;
    for (int referrals = 0;; referrals++) {
        cifs_tcp_session* server = connect_to_server(vol);
        if (IS_ERR(server)) return static_cast<int>(PTR_ERR(server));
        cifs_ses* ses = cifs_get_smb_ses(server, vol);
        if (IS_ERR(ses)) return static_cast<int>(PTR_ERR(ses));
        cifs_tcon* tcon = cifs_get_tcon(ses, vol);
        if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
        cifs_sb->tcon = tcon;
        // A share whose Unix extensions demand an encrypted transport
        // drops the connection of a client that does not encrypt.
        if (tcon->unix_enabled && (tcon->unix_caps & CIFS_UNIX_TRANSPORT_ENCRYPTION_MANDATORY_CAP) &&
            read_once(server->conn_state) == state_need_reconnect) {
            cifs_sb->tcon = nullptr;
            cifs_put_tcon(tcon);
            return -EACCES;
        }
        // Unix extensions with POSIX path names: the server takes paths
        // with "/" from the tree connect on, the root's own among them.
        if (tcon->unix_enabled && (tcon->unix_caps & CIFS_UNIX_POSIX_PATHNAMES_CAP) && vol->posixpaths)
            cifs_sb->mount_flags |= MF_POSIX_PATHS;
        else
            cifs_sb->mount_flags &= ~MF_POSIX_PATHS;
        const unsigned xid = _get_xid();
        if (!tcon->is_ipc && server->dialect_ops->qfs_tcon) server->dialect_ops->qfs_tcon(xid, tcon);
        const bool large_mtu = !server->dialect_ops->smb1 && (server->server_caps & SMB2_GLOBAL_CAP_LARGE_MTU);
        const smb_version_operations* ops = server->dialect_ops;
        cifs_sb->rsize = ops->negotiate_rsize ? ops->negotiate_rsize(tcon, vol)
                                              : negotiate_io_size(vol->rsize, server->smb2_max_read, large_mtu);
        cifs_sb->wsize = ops->negotiate_wsize ? ops->negotiate_wsize(tcon, vol)
                                              : negotiate_io_size(vol->wsize, server->smb2_max_write, large_mtu);
        // The share itself may be a DFS link, to be mounted where it refers.
        if (!referrals && !expand_dfs_referral(xid, ses, vol, cifs_sb, false)) {
            _free_xid(xid);
            cifs_sb->tcon = nullptr;
            cifs_put_tcon(tcon);
            continue;
        }
        if (!cifs_sb->prefix_path && !(tcon->share_flags & SMB_SHARE_IS_IN_DFS)) {
            _free_xid(xid);
            break;
        }
        // The mount's root must be a directory the share holds, or a DFS
        // link: then the mount is made again where the server refers it.
        char* root = cifs_build_path(cifs_sb, "/");
        int rc = root ? smb2_path_op(xid, tcon, root, cifs_sb, FILE_READ_ATTRIBUTES, FILE_OPEN, CREATE_NOT_FILE, 0,
                                     nullptr, nullptr)
                      : -ENOMEM;
        kfree(root);
        bool follow = false;
        if (rc == -EREMOTE) {
            rc = referrals < MAX_NESTED_LINKS ? expand_dfs_referral(xid, ses, vol, cifs_sb, true) : -ELOOP;
            follow = rc == 0;
        }
        _free_xid(xid);
        if (!rc && !follow) break;
        cifs_sb->tcon = nullptr;
        cifs_put_tcon(tcon);
        if (follow) continue;
        return rc == -ENOTDIR || rc == -EINVAL ? -ENOTDIR : rc;
    }
    cifs_init_tlinks(cifs_sb);
    return 0;
}

void cifs_umount(cifs_sb_info* cifs_sb) {
    cancel_delayed_work_sync(&cifs_sb->prune_tlinks);
    drop_idle_tlinks(cifs_sb, true);
    if (cifs_sb->tcon) cifs_put_tcon(cifs_sb->tcon);
    cifs_sb->tcon = nullptr;
}

}  // namespace cifs
