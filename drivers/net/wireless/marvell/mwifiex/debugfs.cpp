// Debug files of the interfaces (debugfs "mwifiex/<interface>/"): the
// interface's state, the driver's debug snapshot, the firmware's
// statistics, the card's registers and EEPROM (a write saves the
// request; a read runs it), a firmware dump, the host-sleep parameters
// and the receive histogram. Every read formats into one page.
#include "main.h"

#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

// Parent of the interfaces' directories. Null means it was never made or has been removed, and
// mwifiex_dev_debugfs_init then makes nothing.
dentry* mwifiex_dfs_dir;

// The saved requests, shared by every interface (the last writer wins).
// Register: type 0 none; value 0xffffffff a read. EEPROM: -1 none.
mwifiex_ds_reg_rw saved_reg = {0, 0, 0xffffffff};
// Both are set together by rdeeprom_write after its checks, so an offset of 0 or more implies a
// usable count.
int saved_eeprom_offset = -1, saved_eeprom_count = -1;

// Indexed by type - 1: type 1 is the MAC, type 5 the CAU. The order is the numbering users write
// into "regrdwr", and the range tests in mwifiex_reg_write and mwifiex_reg_read must match the
// table's length.
constexpr u16 reg_commands[5] = {FWCMD_MAC_REG_ACCESS, FWCMD_BBP_REG_ACCESS, FWCMD_RF_REG_ACCESS,
                                 FWCMD_PMIC_REG_ACCESS, FWCMD_CAU_REG_ACCESS};

// i_private is the pointer handed to debugfs_create_file, here the interface's record. Copying it
// to private_data is what lets priv_of work on the open file.
int open_file(inode* ino, file* f) {
    f->private_data = ino->i_private;
    return 0;
}

// A short text from the writer (at most a page less one byte).
ssize_t text_from_user(char* buf, size_t size, const char* ubuf, size_t count) {
    // One byte is kept for the terminator: with a 64-byte buffer, a write of 100 bytes keeps the
    // first 63. The rest is dropped, though the write handlers still report the whole count as
    // taken.
    size_t n = count < size - 1 ? count : size - 1;
    // copy_from_user returns the number of bytes it could not copy, so any non-zero result is a
    // failed copy.
    if (copy_from_user(buf, ubuf, n)) return -EFAULT;
    buf[n] = 0;
    return static_cast<ssize_t>(n);
}

// A text made by format (its length, or an error) in one zeroed page,
// read from the reader's position.
template <typename F>
ssize_t read_page(char* ubuf, size_t count, loff_t* ppos, F format) {
    // The text is made anew on each read call, also when the position is already past its end. A
    // format with side effects therefore runs once per call, not once per open.
    char* page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!page) return -ENOMEM;
    int len = format(page);
    // A negative length is an error number and goes to the reader as it is. Otherwise the text is
    // copied from *ppos on, at most count bytes, and the position advances; at the end of the text
    // this gives 0, which ends the reader's loop.
    ssize_t ret = len < 0 ? len : simple_read_from_buffer(ubuf, count, ppos, page, static_cast<size_t>(len));
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

// Valid for files opened through open_file, which stores the interface's record there.
mwifiex_bss_priv* priv_of(file* f) { return static_cast<mwifiex_bss_priv*>(f->private_data); }

// Indexed by bss_mode, an nl80211 interface type, so the order must follow that enumeration: 2
// gives STATION, 3 gives AP.
constexpr const char* bss_modes[] = {"UNSPECIFIED", "ADHOC", "STATION", "AP", "AP_VLAN", "WDS",
                                     "MONITOR", "MESH_POINT", "P2P_CLIENT", "P2P_GO", "P2P_DEVICE"};

ssize_t info_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    mwifiex_bss_priv* priv = priv_of(f);
    net_device* dev = priv->netdev;
    // A record can exist without a network device, and the device's name, address and counters are
    // needed below.
    if (!dev) return -EINVAL;
    char version[64];
    mwifiex_drv_get_driver_version(priv->adapter, version, sizeof version);
    // The extended version is requested while version_str is empty; once it holds text, later
    // reads skip the request.
    if (!priv->version_str[0]) mwifiex_get_ver_ext(priv);
    return read_page(ubuf, count, ppos, [&](char* p) {
        // scnprintf returns the bytes really stored, without the terminator. So n stays below
        // PAGE_SIZE, and PAGE_SIZE - n can neither reach zero nor wrap, however long the text
        // gets.
        size_t n = scnprintf(p, PAGE_SIZE, "driver_name = \"mwifiex\"\ndriver_version = %s\nverext = %s\n", version,
                             priv->version_str);
        n += scnprintf(p + n, PAGE_SIZE - n, "interface_name=\"%s\"\n", dev->name);
        // A mode past the table is printed as its number instead of indexing beyond the names.
        if (priv->bss_mode < sizeof bss_modes / sizeof bss_modes[0])
            n += scnprintf(p + n, PAGE_SIZE - n, "bss_mode=\"%s\"\n", bss_modes[priv->bss_mode]);
        else
            n += scnprintf(p + n, PAGE_SIZE - n, "bss_mode=\"%d\"\n", priv->bss_mode);
        n += scnprintf(p + n, PAGE_SIZE - n, "media_state=\"%s\"\nmac_address=\"%pM\"\n",
                       priv->media_connected ? "Connected" : "Disconnected", dev->dev_addr);
        if (priv->bss_role == MWIFIEX_BSS_ROLE_STA) {
            const bss_descriptor& b = priv->curr_bss_params;
            // The SSID is printed by length, so it needs no terminator. When disconnected the
            // length is 0 and the line reads essid="".
            n += scnprintf(p + n, PAGE_SIZE - n, "multicast_count=\"%d\"\nessid=\"%.*s\"\nbssid=\"%pM\"\n",
                           dev->mc.count, priv->media_connected ? b.ssid.ssid_len : 0, b.ssid.ssid, b.mac_address);
            n += scnprintf(p + n, PAGE_SIZE - n, "channel=\"%d\"\ncountry_code = \"%s\"\n",
                           priv->media_connected ? priv->curr_channel : 0, priv->adapter->country_code);
            // The list stops where the page would (the statistics after it
            // need some 400 bytes).
            spin_lock_bh(&dev->addr_list_lock);
            // The walk runs wholly under addr_list_lock, so the multicast list cannot change
            // between two entries.
            int i = 0;
            netdev_hw_addr* ha;
            netdev_for_each_mc_addr(ha, dev) {
                // With a 4096-byte page the walk ends once n passes 3584. It must leave by break,
                // not return, so that the lock is released below.
                if (n > PAGE_SIZE - 512) break;
                n += scnprintf(p + n, PAGE_SIZE - n, "multicast_address[%d]=\"%pM\"\n", i++, ha->addr);
            }
            spin_unlock_bh(&dev->addr_list_lock);
        }
        const net_device_stats& st = dev->stats;
        n += scnprintf(p + n, PAGE_SIZE - n,
                       "num_tx_bytes = %lu\nnum_rx_bytes = %lu\nnum_tx_pkts = %lu\nnum_rx_pkts = %lu\n"
                       "num_tx_pkts_dropped = %lu\nnum_rx_pkts_dropped = %lu\nnum_tx_pkts_err = %lu\n"
                       "num_rx_pkts_err = %lu\ncarrier %s\ntx queue",
                       static_cast<unsigned long>(st.tx_bytes), static_cast<unsigned long>(st.rx_bytes),
                       static_cast<unsigned long>(st.tx_packets), static_cast<unsigned long>(st.rx_packets),
                       static_cast<unsigned long>(st.tx_dropped), static_cast<unsigned long>(st.rx_dropped),
                       static_cast<unsigned long>(st.tx_errors), static_cast<unsigned long>(st.rx_errors),
                       netif_carrier_ok(dev) ? "on" : "off");
        // The queues continue the line begun by "tx queue" above, for example "tx queue 0:started
        // 1:stopped".
        for (unsigned q = 0; q < dev->num_tx_queues; q++)
            n += scnprintf(p + n, PAGE_SIZE - n, " %d:%s", q,
                           netif_tx_queue_stopped(netdev_get_tx_queue(dev, q)) ? "stopped" : "started");
        n += scnprintf(p + n, PAGE_SIZE - n, "\n");
        return static_cast<int>(n);
    });
}

ssize_t debug_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    // The page size is passed on as the bound, and the returned length, or a negative error, goes
    // straight back to read_page.
    return read_page(ubuf, count, ppos, [&](char* p) { return mwifiex_debug_info_to_buffer(priv_of(f), p, PAGE_SIZE); });
}

ssize_t getlog_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    mwifiex_ds_get_stats s = {};
    // The statistics are fetched before a page is taken, so a failure returns its error with
    // nothing to free.
    if (int err = mwifiex_get_stats_info(priv_of(f), &s)) return err;
    return read_page(ubuf, count, ppos, [&](char* p) {
        // The arguments must stay in the order of the labels: the compiler cannot tell two swapped
        // %u counters apart.
        return scnprintf(p, PAGE_SIZE,
                         "\nmcasttxframe     %u\nfailed           %u\nretry            %u\nmultiretry       %u\n"
                         "framedup         %u\nrtssuccess       %u\nrtsfailure       %u\nackfailure       %u\n"
                         "rxfrag           %u\nmcastrxframe     %u\nfcserror         %u\ntxframe          %u\n"
                         "wepicverrcnt-1   %u\nwepicverrcnt-2   %u\nwepicverrcnt-3   %u\nwepicverrcnt-4   %u\n"
                         "bcn_rcv_cnt   %u\nbcn_miss_cnt   %u\n",
                         s.mcast_tx_frame, s.failed, s.retry, s.multi_retry, s.frame_dup, s.rts_success,
                         s.rts_failure, s.ack_failure, s.rx_frag, s.mcast_rx_frame, s.fcs_error, s.tx_frame,
                         s.wep_icv_error[0], s.wep_icv_error[1], s.wep_icv_error[2], s.wep_icv_error[3],
                         s.bcn_rcv_cnt, s.bcn_miss_cnt);
    });
}

// Reading this file triggers the dump and gives no text: the user's buffer is untouched and the
// result 0 looks like an empty file.
ssize_t fw_dump_read(file* f, char*, size_t, loff_t*) {
    mwifiex_adapter_state* adapter = priv_of(f)->adapter;
    // The hook is optional; a card without it answers with an error instead of an empty file.
    if (!adapter->card_ops.fw_dump) return -EIO;
    adapter->card_ops.fw_dump(adapter);
    return 0;
}

// "CONDITIONS GPIO GAP": given values replace the current ones (read
// first when only some are given); -1 cancels host sleep. Then host sleep
// is configured and entered.
ssize_t hscfg_write(file* f, const char* ubuf, size_t count, loff_t*) {
    mwifiex_bss_priv* priv = priv_of(f);
    char buf[64];
    if (ssize_t n = text_from_user(buf, sizeof buf, ubuf, count); n < 0) return n;
    int conditions = 0;
    unsigned gpio = 0xff, gap = 0xff;
    // Conditions are decimal, GPIO and gap hexadecimal: "2 3 a0" gives conditions 2, GPIO 3 and
    // gap 160. given tells how many were parsed and decides below which fields are replaced.
    int given = sscanf(buf, "%d %x %x", &conditions, &gpio, &gap);
    if (given < 0) given = 0;
    mwifiex_ds_hs_cfg hs = {};
    // With one value the GPIO and gap come from the current setting, with two just the gap does.
    // With three values all the fields are overwritten, so no query is needed.
    if (given == 1 || given == 2) mwifiex_set_hs_params(priv, FWACT_GET, true, &hs);
    // conditions starts at 0, so -1 can come from the writer alone. Nothing is set on this path.
    if (conditions == -1) {
        mwifiex_cancel_hs(priv, false);
        return static_cast<ssize_t>(count);
    }
    hs.conditions = static_cast<u32>(conditions);
    if (given >= 2) hs.gpio = gpio;
    if (given >= 3) hs.gap = gap;
    if (given == 0) hs.gpio = hs.gap = 0;
    hs.is_invoke_hostcmd = 0;
    // Any failure of the set is reported as -EINVAL, and host sleep is then not entered.
    if (mwifiex_set_hs_params(priv, FWACT_SET, true, &hs)) return -EINVAL;
    mwifiex_enable_hs(priv->adapter);
    priv->adapter->hs_enabling = false;
    return static_cast<ssize_t>(count);
}

ssize_t hscfg_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    // Zeroed first, so a query that fills nothing in prints "0 0x0 0x0" rather than stack
    // contents.
    mwifiex_ds_hs_cfg hs = {};
    mwifiex_set_hs_params(priv_of(f), FWACT_GET, true, &hs);
    return read_page(ubuf, count, ppos,
                     [&](char* p) { return scnprintf(p, PAGE_SIZE, "%u 0x%x 0x%x\n", hs.conditions, hs.gpio, hs.gap); });
}

// Non-zero counters only; noise floors and signals as negative dBm.
ssize_t histogram_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    mwifiex_bss_priv* priv = priv_of(f);
    mwifiex_histogram* h = priv->hist_data;
    // An interface may have no histogram allocated; the read then fails before any counter is
    // touched.
    if (!h) return -EFAULT;
    // This capability bit decides whether rate indexes 44 to 73 are explained in the legend and
    // listed.
    bool vht = priv->adapter->fw_cap_info & 0x2000;
    return read_page(ubuf, count, ppos, [&](char* p) {
        size_t n = scnprintf(p, PAGE_SIZE,
                             "\ntotal samples = %d\nrx rates (in Mbps): 0=1M   1=2M2=5.5M  3=11M   4=6M   5=9M  6=12M\n"
                             "7=18M  8=24M  9=36M  10=48M  11=54M12-27=MCS0-15(BW20) 28-43=MCS0-15(BW40)\n",
                             atomic_read(&h->num_samples));
        n += scnprintf(p + n, PAGE_SIZE - n, "%s",
                       vht ? "44-53=MCS0-9(VHT:BW20)54-63=MCS0-9(VHT:BW40)64-73=MCS0-9(VHT:BW80)\n\n" : "\n");
        int rates = vht ? 74 : 44;
        // Each counter is read once into v, so the value tested is the value printed even if
        // reception adds to it meanwhile.
        for (int i = 0; i < rates; i++)
            if (int v = atomic_read(&h->rx_rate[i])) n += scnprintf(p + n, PAGE_SIZE - n, "rx_rate[%02d] = %d\n", i, v);
        for (int i = 0; i < 256; i++)
            if (int v = atomic_read(&h->snr[i])) n += scnprintf(p + n, PAGE_SIZE - n, "snr[%02ddB] = %d\n", i, v);
        // The index is offset by 128: index 38 prints as noise_flr[-90dBm].
        for (int i = 0; i < 256; i++)
            if (int v = atomic_read(&h->noise_flr[i]))
                n += scnprintf(p + n, PAGE_SIZE - n, "noise_flr[-%02ddBm] = %d\n", 128 - i, v);
        // Here the index is already the magnitude: index 60 prints as sig_strength[-60dBm].
        for (int i = 0; i < 256; i++)
            if (int v = atomic_read(&h->sig_str[i]))
                n += scnprintf(p + n, PAGE_SIZE - n, "sig_strength[-%02ddBm] = %d\n", i, v);
        // If more counters are non-zero than fit a page, the later scnprintf calls store nothing,
        // so the tail of the listing is cut and n stays in range.
        return static_cast<int>(n);
    });
}

// Any write resets it. The whole write is taken: a writer told that no
// byte was written tries again for ever.
ssize_t histogram_write(file* f, const char*, size_t count, loff_t*) {
    mwifiex_hist_data_reset(priv_of(f));
    return static_cast<ssize_t>(count);
}

ssize_t regrdwr_write(file*, const char* ubuf, size_t count, loff_t*) {
    char buf[64];
    if (ssize_t n = text_from_user(buf, sizeof buf, ubuf, count); n < 0) return n;
    // A missing value keeps 0xffffffff, which marks a read: "1 a0" asks to read offset 0xa0 of
    // type 1, while "1 a0 5" asks to write 5 there.
    unsigned type = 0, offset = 0, value = 0xffffffff;
    sscanf(buf, "%u %x %x", &type, &offset, &value);
    // Type or offset left at 0 by a short or unreadable text is refused here, so offset 0 cannot
    // be asked for. A type above 5 is saved and refused when the read runs it.
    if (!type || !offset) return -EINVAL;
    saved_reg = {type, offset, value};
    return static_cast<ssize_t>(count);
}

ssize_t regrdwr_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    mwifiex_bss_priv* priv = priv_of(f);
    // A copy, so the type, offset and value used and printed stay the same if another writer
    // replaces saved_reg during the access.
    mwifiex_ds_reg_rw r = saved_reg;
    return read_page(ubuf, count, ppos, [&](char* page) {
        // Before the first valid write there is no request, and the file reads "0".
        if (!r.type) return scnprintf(page, PAGE_SIZE, "0");
        // Because 0xffffffff marks a read, that value cannot be written to a register through this
        // file. The write happens again on each read call.
        if (r.value != 0xffffffff)
            return mwifiex_reg_write(priv, r.type, r.offset, r.value)
                       ? -EINVAL
                       : scnprintf(page, PAGE_SIZE, "%u 0x%x 0x%x\n", r.type, r.offset, r.value);
        u32 v = 0;
        return mwifiex_reg_read(priv, r.type, r.offset, &v) ? -EINVAL
                                                            : scnprintf(page, PAGE_SIZE, "%u 0x%x 0x%x\n", r.type,
                                                                        r.offset, v);
    });
}

// The count is bounded by the answer's 256-byte field when it is saved.
ssize_t rdeeprom_write(file*, const char* ubuf, size_t count, loff_t*) {
    char buf[64];
    if (ssize_t n = text_from_user(buf, sizeof buf, ubuf, count); n < 0) return n;
    int offset = -1, bytes = -1;
    // Both numbers are required. The offset must fit 16 bits because rdeeprom_read narrows it to
    // u16.
    if (sscanf(buf, "%d %d", &offset, &bytes) != 2 || offset < 0 || offset > 0xffff) return -EINVAL;
    if (bytes < 1 || bytes > MAX_EEPROM_DATA) {
        pr_err("mwifiex: rdeeprom: %d bytes asked, at most %d\n", bytes, MAX_EEPROM_DATA);
        return -EINVAL;
    }
    // Saved once both checks have passed, so a refused write leaves the earlier request in force.
    saved_eeprom_offset = offset;
    saved_eeprom_count = bytes;
    return static_cast<ssize_t>(count);
}

ssize_t rdeeprom_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    mwifiex_bss_priv* priv = priv_of(f);
    return read_page(ubuf, count, ppos, [&](char* page) {
        if (saved_eeprom_offset < 0) return scnprintf(page, PAGE_SIZE, "0");
        // It must hold MAX_EEPROM_DATA bytes whatever count was asked for: mwifiex_eeprom_read
        // copies the whole field.
        u8 value[MAX_EEPROM_DATA];
        int bytes = saved_eeprom_count;
        if (mwifiex_eeprom_read(priv, static_cast<u16>(saved_eeprom_offset), static_cast<u16>(bytes), value))
            return -EINVAL;
        // The request comes first, then the bytes in decimal: two bytes at offset 16 may read "16
        // 2 255 0 ". A value takes at most four characters, so 256 of them stay well within a
        // page.
        int len = scnprintf(page, PAGE_SIZE, "%d %d ", saved_eeprom_offset, bytes);
        for (int i = 0; i < bytes; i++) len += scnprintf(page + len, PAGE_SIZE - len, "%d ", value[i]);
        return len;
    });
}

// The files in the order they are made.
struct debug_file {
    // debugfs is handed a pointer to fops, so the table has static lifetime and the files may use
    // it as long as they exist.
    const char* name;
    file_operations fops;
};
const debug_file debug_files[] = {
    {"info", {.llseek = no_llseek, .read = info_read, .open = open_file}},
    {"debug", {.llseek = no_llseek, .read = debug_read, .open = open_file}},
    {"getlog", {.llseek = no_llseek, .read = getlog_read, .open = open_file}},
    {"regrdwr", {.llseek = no_llseek, .read = regrdwr_read, .write = regrdwr_write, .open = open_file}},
    {"rdeeprom", {.llseek = no_llseek, .read = rdeeprom_read, .write = rdeeprom_write, .open = open_file}},
    {"fw_dump", {.llseek = no_llseek, .read = fw_dump_read, .open = open_file}},
    {"hscfg", {.llseek = no_llseek, .read = hscfg_read, .write = hscfg_write, .open = open_file}},
    {"histogram", {.llseek = no_llseek, .read = histogram_read, .write = histogram_write, .open = open_file}},
};

}  // namespace

int mwifiex_reg_write(mwifiex_bss_priv* priv, u32 type, u32 offset, u32 value) {
    // Types 1 to 5 index reg_commands; type 0 would index before its start.
    if (type < 1 || type > 5) return -1;
    mwifiex_ds_reg_rw r = {type, offset, value};
    // The record is on this function's stack and becomes the command's data buffer, into which
    // mwifiex_diag_cmdresp writes the answer. The final true makes the call wait, so the record is
    // still there then.
    return mwifiex_send_cmd(priv, reg_commands[type - 1], FWACT_SET, 0, &r, true);
}

int mwifiex_reg_read(mwifiex_bss_priv* priv, u32 type, u32 offset, u32* value) {
    if (type < 1 || type > 5) return -1;
    mwifiex_ds_reg_rw r = {type, offset, 0};
    // On failure *value is left as the caller had it.
    if (mwifiex_send_cmd(priv, reg_commands[type - 1], FWACT_GET, 0, &r, true)) return -1;
    *value = r.value;
    return 0;
}

int mwifiex_eeprom_read(mwifiex_bss_priv* priv, u16 offset, u16 bytes, u8* value) {
    mwifiex_ds_read_eeprom rd = {offset, bytes, {}};
    if (mwifiex_send_cmd(priv, FWCMD_EEPROM_ACCESS, FWACT_GET, 0, &rd, true)) return -1;
    // The whole field is copied, so the caller's buffer needs MAX_EEPROM_DATA bytes. When the
    // firmware gives fewer bytes than asked, the rest are zeros from the initialiser above, and
    // the caller is not told the shorter count.
    memcpy(value, rd.value, MAX_EEPROM_DATA);
    return 0;
}

// {action, offset, value}: 32 bits for the MAC, 8 for the others.
int mwifiex_diag_prepare_cmd(u16 cmd_no, u16 action, void* data_buf, mwifiex_fw_cmd_header* cmd) {
    u8* b = cmd->params;
    // Clears the longest layout used here, so bytes a shorter one does not set go out as zeros.
    memset(b, 0, 8);
    put_le16(b, action);
    if (cmd_no == FWCMD_EEPROM_ACCESS) {
        auto* rd = static_cast<mwifiex_ds_read_eeprom*>(data_buf);
        put_le16(b + 2, rd->offset);
        put_le16(b + 4, rd->byte_count);
        // Two bytes each for action, offset and count, and a seventh that stays zero from the
        // memset.
        cmd->size = FW_CMD_HEADER_LEN + 7;
        return 0;
    }
    auto* r = static_cast<mwifiex_ds_reg_rw*>(data_buf);
    // Two bytes are all the command has for the offset, so the low 16 bits are sent.
    put_le16(b + 2, static_cast<u16>(r->offset));
    if (cmd_no == FWCMD_MAC_REG_ACCESS)
        put_le32(b + 4, r->value);
    else
        b[4] = static_cast<u8>(r->value);
    // The same size for both widths: an 8-bit register sends its value in b[4] and three zero
    // bytes after it.
    cmd->size = FW_CMD_HEADER_LEN + 8;
    return 0;
}

// The answer into the caller's record; an EEPROM answer of more bytes
// than asked (or than the response holds) is refused.
int mwifiex_diag_cmdresp(mwifiex_bss_priv* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp) {
    // The command being answered is curr_cmd, and its data_buf is the record that mwifiex_reg_read
    // or mwifiex_eeprom_read passed in. Without a record there is nobody to fill in, and the
    // answer counts as handled.
    mwifiex_cmd_node* node = priv->adapter->curr_cmd;
    void* rec = node ? node->data_buf : nullptr;
    const u8* b = resp->params;
    // The bytes after the header. The comparison keeps the unsigned subtraction from wrapping when
    // the size is smaller than a header.
    u32 have = resp->size > FW_CMD_HEADER_LEN ? resp->size - FW_CMD_HEADER_LEN : 0;
    if (!rec) return 0;
    if (cmd_no == FWCMD_EEPROM_ACCESS) {
        auto* rd = static_cast<mwifiex_ds_read_eeprom*>(rec);
        // An answer too short to hold its count gets 0xffff, which the next test refuses.
        u16 n = have >= 6 ? get_le16(b + 4) : 0xffff;
        // Both bounds matter: the first keeps the copy within what was asked for, the second
        // within what arrived. With 16 asked and 22 bytes present, a count of 16 passes since 6 +
        // 16 = 22; with 21 present it is refused.
        if (n > rd->byte_count || 6u + n > have) {
            pr_err("mwifiex: EEPROM answer of %u bytes for %u asked\n", n, rd->byte_count);
            rd->byte_count = 0;
            return -1;
        }
        rd->offset = get_le16(b + 2);
        rd->byte_count = n;
        memcpy(rd->value, b + 6, n);
        return 0;
    }
    auto* r = static_cast<mwifiex_ds_reg_rw*>(rec);
    // Action and offset take 4 bytes; the value adds 4 for the MAC and 1 for the others, hence 8
    // and 5.
    if (have < (cmd_no == FWCMD_MAC_REG_ACCESS ? 8u : 5u)) return -1;
    r->offset = get_le16(b + 2);
    r->value = cmd_no == FWCMD_MAC_REG_ACCESS ? get_le32(b + 4) : b[4];
    return 0;
}

// The driver's directory, made once at its start; each interface's goes
// under it (none when it could not be made).
void mwifiex_debugfs_init() {
    // A second call keeps the existing directory. The null parent puts it at the root of debugfs.
    if (!mwifiex_dfs_dir) mwifiex_dfs_dir = debugfs_create_dir("mwifiex", nullptr);
}

void mwifiex_debugfs_remove() {
    // This is not the recursive removal: the interfaces' directories are expected to have gone
    // through mwifiex_dev_debugfs_remove before.
    debugfs_remove(mwifiex_dfs_dir);
    mwifiex_dfs_dir = nullptr;
}

void mwifiex_dev_debugfs_init(mwifiex_bss_priv* priv) {
    if (!mwifiex_dfs_dir || !priv->netdev) return;
    // The directory takes the name the network device has at this moment.
    priv->dfs_dev_dir = debugfs_create_dir(priv->netdev->name, mwifiex_dfs_dir);
    if (!priv->dfs_dev_dir) return;
    // The interface's record is passed as each file's private data, so it must outlive the files.
    // The first failure ends the loop and keeps the files already made.
    for (const debug_file& d : debug_files)
        if (!debugfs_create_file(d.name, 0644, priv->dfs_dev_dir, priv, &d.fops)) break;
}

void mwifiex_dev_debugfs_remove(mwifiex_bss_priv* priv) {
    // Recursive, so it copes with a directory whose files were made only in part. It must run
    // before the interface's record is freed, since the files point to it.
    debugfs_remove_recursive(priv->dfs_dev_dir);
    priv->dfs_dev_dir = nullptr;
}
