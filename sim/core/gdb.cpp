#include "core/gdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/machine.h"

namespace sim {
namespace {

// Register numbers of gdb's 32-bit MIPS layout.
constexpr int kSr = 32, kLo = 33, kHi = 34, kBad = 35, kCause = 36, kPc = 37, kNumRegs = 72;

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex32le(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
}

bool parse_hex32le(const char* p, uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hexval(p[2 * i]), l = hexval(p[2 * i + 1]);
        if (h < 0 || l < 0) return false;
        v |= uint32_t(h * 16 + l) << (8 * i);
    }
    return true;
}

class Server {
public:
    Server(Machine& m, int fd) : m_(m), fd_(fd) {}

    int serve() {
        std::string pkt;
        while (!lost_ && read_packet(pkt)) {
            if (!handle(pkt)) break;
            if (m_.exited()) {
                send(exit_reply());
                break;
            }
        }
        if (!m_.exited() && !killed_) {
            // A debugger that went away (its connection dropped, or it
            // detached) leaves the box running as it would without one.
            if (!detached_)
                std::fprintf(stderr, "\r\nulvek-box: gdb connection lost; the box runs on without it\r\n");
            detach();
            m_.run();
        }
        return m_.exit_status();
    }

private:
    Cpu& gcpu() { return m_.cpu(g_thread_); }

    uint32_t reg(Cpu& c, int n) {
        if (n >= 0 && n < 32) return c.gpr[n];
        switch (n) {
        case kSr: return c.cp0().status;
        case kLo: return c.lo;
        case kHi: return c.hi;
        case kBad: return c.cp0().badvaddr;
        case kCause: return c.read_cp0(13, 0);
        case kPc: return c.pc;
        default: return 0;
        }
    }
    void set_reg(Cpu& c, int n, uint32_t v) {
        if (n > 0 && n < 32) c.gpr[n] = v;
        else if (n == kSr) c.write_cp0(12, 0, v);
        else if (n == kLo) c.lo = v;
        else if (n == kHi) c.hi = v;
        else if (n == kPc) {
            c.pc = v;
            c.npc = v + 4;
            c.in_ds = false;
        }
    }

    bool mem_read(uint32_t va, uint8_t& b) {
        uint64_t pa;
        if (!gcpu().debug_translate(va, pa)) return false;
        uint8_t* h = m_.ram_ptr(pa);
        if (!h) return false;  // never touch device registers from the debugger
        b = *h;
        return true;
    }
    bool mem_write(uint32_t va, uint8_t b) {
        uint64_t pa;
        if (!gcpu().debug_translate(va, pa)) return false;
        // As a device would: decoded code of the page is dropped.
        return m_.ram_ptr(pa) && m_.write_phys(pa, &b, 1);
    }

    static constexpr int kSigInt = 2, kSigTrap = 5;
    std::string stop_reply(int thread, int sig = kSigTrap) {
        char b[64];
        int n = std::snprintf(b, sizeof b, "T%02xthread:%02x;", sig, thread + 1);
        if (sig == kSigTrap && m_.watch_stopped) {
            const Machine::WatchHit w = m_.last_watch_hit();
            const char* kind = w.kind == Machine::Watch::Write  ? "watch"
                               : w.kind == Machine::Watch::Read ? "rwatch"
                                                                : "awatch";
            std::snprintf(b + n, sizeof b - size_t(n), "%s:%x;", kind, w.addr);
        }
        return b;
    }
    void detach() {
        m_.breakpoints.clear();
        m_.clear_watchpoints();
        m_.stop_requested = false;
        m_.watch_stopped = false;
    }
    std::string exit_reply() {
        char b[16];
        std::snprintf(b, sizeof b, "W%02x", m_.exit_status() & 0xFF);
        return b;
    }

    // Runs until a breakpoint, the end of the run, or an interrupt from gdb.
    std::string resume(bool step) {
        m_.stop_requested = false;
        m_.watch_stopped = false;
        m_.cpu(0).bp_skip = m_.cpu(1).bp_skip = true;
        if (step) {
            Cpu& c = m_.cpu(c_thread_);
            if (!c.in_reset && !c.waiting && !c.dead) {
                uint64_t now = m_.clock().now();
                uint64_t n = c.run(1, now);
                m_.clock().advance_to(now + n);
                return stop_reply(c_thread_);
            }
            m_.run_for(1);
            return m_.exited() ? exit_reply() : stop_reply(c_thread_);
        }
        for (;;) {
            m_.run_for(4'000'000);
            if (m_.exited()) return exit_reply();
            if (m_.stop_requested) {
                m_.stop_requested = false;
                g_thread_ = c_thread_ = m_.stop_cpu;
                return stop_reply(m_.stop_cpu);
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char ch;
                if (recv(fd_, &ch, 1, 0) <= 0) {
                    lost_ = true;
                    return "";
                }
                if (ch == 0x03) return stop_reply(c_thread_, kSigInt);
            }
        }
    }

    bool handle(const std::string& p) {
        if (p.empty()) return send("");
        char cmd = p[0];
        switch (cmd) {
        case '?': return send(stop_reply(g_thread_));
        case 'g': {
            std::string out;
            for (int i = 0; i < kNumRegs; ++i) out += hex32le(reg(gcpu(), i));
            return send(out);
        }
        case 'G': {
            for (int i = 0; i < kNumRegs && 1 + 8 * (i + 1) <= int(p.size()); ++i) {
                uint32_t v;
                if (!parse_hex32le(p.c_str() + 1 + 8 * i, v)) return send("E01");
                set_reg(gcpu(), i, v);
            }
            return send("OK");
        }
        case 'p': {
            int n = int(std::strtoul(p.c_str() + 1, nullptr, 16));
            return send(hex32le(reg(gcpu(), n)));
        }
        case 'P': {
            size_t eq = p.find('=');
            uint32_t v;
            if (eq == std::string::npos || p.size() < eq + 9 || !parse_hex32le(p.c_str() + eq + 1, v))
                return send("E01");
            set_reg(gcpu(), int(std::strtoul(p.c_str() + 1, nullptr, 16)), v);
            return send("OK");
        }
        case 'm': {
            char* end;
            uint32_t addr = uint32_t(std::strtoul(p.c_str() + 1, &end, 16));
            uint32_t len = *end == ',' ? uint32_t(std::strtoul(end + 1, nullptr, 16)) : 0;
            if (len > 0x1000) len = 0x1000;
            std::string out;
            for (uint32_t i = 0; i < len; ++i) {
                uint8_t b;
                if (!mem_read(addr + i, b)) break;
                char h[3];
                std::snprintf(h, sizeof h, "%02x", b);
                out += h;
            }
            return send(out.empty() && len ? "E14" : out);
        }
        case 'M': {
            char* end;
            uint32_t addr = uint32_t(std::strtoul(p.c_str() + 1, &end, 16));
            if (*end != ',') return send("E01");
            uint32_t len = uint32_t(std::strtoul(end + 1, &end, 16));
            if (*end != ':' || std::strlen(end + 1) < 2 * size_t(len)) return send("E01");
            const char* d = end + 1;
            for (uint32_t i = 0; i < len; ++i) {
                int h = hexval(d[2 * i]), l = hexval(d[2 * i + 1]);
                if (h < 0 || l < 0 || !mem_write(addr + i, uint8_t(h * 16 + l))) return send("E14");
            }
            return send("OK");
        }
        case 'Z':
        case 'z': {
            // Z0 software breakpoint, Z1 hardware breakpoint (the same
            // here), Z2 write, Z3 read, Z4 access watchpoint: type,addr,kind.
            if (p.size() < 3 || p[1] < '0' || p[1] > '4' || p[2] != ',') return send("");
            char* end;
            uint32_t addr = uint32_t(std::strtoul(p.c_str() + 3, &end, 16));
            if (*end != ',') return send("E01");
            uint32_t len = uint32_t(std::strtoul(end + 1, nullptr, 16));
            if (p[1] <= '1') {
                if (cmd == 'Z') m_.breakpoints.insert(addr);
                else m_.breakpoints.erase(addr);
                return send("OK");
            }
            const Machine::Watch kind = p[1] == '2'   ? Machine::Watch::Write
                                        : p[1] == '3' ? Machine::Watch::Read
                                                      : Machine::Watch::Access;
            if (cmd == 'Z') m_.add_watchpoint(kind, addr, len);
            else m_.remove_watchpoint(kind, addr, len);
            return send("OK");
        }
        case 'H': {
            if (p.size() < 3) return send("E01");
            long t = std::strtol(p.c_str() + 2, nullptr, 16);
            int th = (t == 2) ? 1 : 0;  // 0 and -1 mean "any": TP0
            if (p[1] == 'g') g_thread_ = th;
            else c_thread_ = th;
            return send("OK");
        }
        case 'T': {
            long t = std::strtol(p.c_str() + 1, nullptr, 16);
            return send(t == 1 || t == 2 ? "OK" : "E01");
        }
        case 's':
        case 'c': {
            std::string reply = resume(cmd == 's');
            return lost_ || send(reply);
        }
        case 'k':
            killed_ = true;
            m_.request_exit(ExitReason::PowerOff, 0, "killed from gdb");
            return false;
        case 'D':
            send("OK");
            detached_ = true;
            std::fprintf(stderr, "\r\nulvek-box: gdb detached; the box runs on\r\n");
            return false;
        case 'q':
            if (p.rfind("qSupported", 0) == 0) return send("PacketSize=4000");
            if (p == "qfThreadInfo") return send("m1,2");
            if (p == "qsThreadInfo") return send("l");
            if (p == "qC") return send(g_thread_ ? "QC2" : "QC1");
            if (p == "qAttached") return send("1");
            if (p.rfind("qThreadExtraInfo,", 0) == 0) {
                const char* name = std::strtol(p.c_str() + 17, nullptr, 16) == 2 ? "TP1" : "TP0";
                std::string out;
                for (const char* c = name; *c; ++c) {
                    char h[3];
                    std::snprintf(h, sizeof h, "%02x", *c);
                    out += h;
                }
                return send(out);
            }
            return send("");
        default: return send("");
        }
    }

    bool read_packet(std::string& out) {
        for (;;) {
            char c;
            if (recv(fd_, &c, 1, 0) <= 0) return false;
            if (c == 0x03) {
                // Already stopped: say so again, as an interrupt.
                send(stop_reply(g_thread_, kSigInt));
                continue;
            }
            if (c != '$') continue;
            out.clear();
            for (;;) {
                if (recv(fd_, &c, 1, 0) <= 0) return false;
                if (c == '#') break;
                out += c;
            }
            char sum[2];
            if (recv(fd_, sum, 1, 0) <= 0 || recv(fd_, sum + 1, 1, 0) <= 0) return false;
            uint8_t want = uint8_t(hexval(sum[0]) * 16 + hexval(sum[1])), got = 0;
            for (char ch : out) got += uint8_t(ch);
            if (::send(fd_, got == want ? "+" : "-", 1, MSG_NOSIGNAL) != 1) return false;
            if (got == want) return true;
        }
    }

    bool send(const std::string& body) {
        uint8_t sum = 0;
        for (char c : body) sum += uint8_t(c);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum);
        std::string pkt = "$" + body + tail;
        for (int tries = 0; tries < 5; ++tries) {
            if (::send(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL) != ssize_t(pkt.size())) return false;
            char ack;
            if (recv(fd_, &ack, 1, 0) <= 0) return false;
            if (ack == '+') return true;
        }
        return false;
    }

    Machine& m_;
    int fd_;
    int g_thread_ = 0, c_thread_ = 0;
    bool lost_ = false, detached_ = false, killed_ = false;
};

}  // namespace

int serve_gdb(Machine& m, int port, std::string& error) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) {
        error = "cannot create the gdb socket";
        return -1;
    }
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) {
        close(ls);
        error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return -1;
    }
    std::fprintf(stderr, "ulvek-box: waiting for gdb on 127.0.0.1:%d\n", port);
    int fd = accept(ls, nullptr, nullptr);
    close(ls);
    if (fd < 0) {
        error = "gdb connection failed";
        return -1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int status = Server(m, fd).serve();
    close(fd);
    return status;
}

}  // namespace sim
