// Debug files of the interfaces (debugfs "mwifiex/<interface>/"): the
// card's registers and EEPROM, read and written through the firmware.
// A write saves the request; a read runs it and prints the answer.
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

dentry* mwifiex_dfs_dir;

// The saved requests, shared by every interface (the last writer wins).
// Register: type 0 none; value 0xffffffff a read. EEPROM: -1 none.
mwifiex_ds_reg_rw saved_reg = {0, 0, 0xffffffff};
int saved_eeprom_offset = -1, saved_eeprom_count = -1;

constexpr u16 reg_commands[5] = {FWCMD_MAC_REG_ACCESS, FWCMD_BBP_REG_ACCESS, FWCMD_RF_REG_ACCESS,
                                 FWCMD_PMIC_REG_ACCESS, FWCMD_CAU_REG_ACCESS};

int open_file(inode* ino, file* f) {
    f->private_data = ino->i_private;
    return 0;
}

// A short text from the writer (at most a page less one byte).
ssize_t text_from_user(char* buf, size_t size, const char* ubuf, size_t count) {
    size_t n = count < size - 1 ? count : size - 1;
    if (copy_from_user(buf, ubuf, n)) return -EFAULT;
    buf[n] = 0;
    return static_cast<ssize_t>(n);
}

ssize_t regrdwr_write(file*, const char* ubuf, size_t count, loff_t*) {
    char buf[64];
    if (ssize_t n = text_from_user(buf, sizeof buf, ubuf, count); n < 0) return n;
    unsigned type = 0, offset = 0, value = 0xffffffff;
    sscanf(buf, "%u %x %x", &type, &offset, &value);
    if (!type || !offset) return -EINVAL;
    saved_reg = {type, offset, value};
    return static_cast<ssize_t>(count);
}

ssize_t regrdwr_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    auto* priv = static_cast<mwifiex_private*>(f->private_data);
    char* page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!page) return -ENOMEM;
    int len;
    mwifiex_ds_reg_rw r = saved_reg;
    if (!r.type) {
        len = scnprintf(page, PAGE_SIZE, "0");
    } else if (r.value != 0xffffffff) {
        len = mwifiex_reg_write(priv, r.type, r.offset, r.value)
                  ? -EINVAL
                  : scnprintf(page, PAGE_SIZE, "%u 0x%x 0x%x\n", r.type, r.offset, r.value);
    } else {
        u32 v = 0;
        len = mwifiex_reg_read(priv, r.type, r.offset, &v) ? -EINVAL
                                                           : scnprintf(page, PAGE_SIZE, "%u 0x%x 0x%x\n", r.type,
                                                                       r.offset, v);
    }
    ssize_t ret = len < 0 ? len : simple_read_from_buffer(ubuf, count, ppos, page, static_cast<size_t>(len));
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

// The count is bounded by the answer's 256-byte field when it is saved.
ssize_t rdeeprom_write(file*, const char* ubuf, size_t count, loff_t*) {
    char buf[64];
    if (ssize_t n = text_from_user(buf, sizeof buf, ubuf, count); n < 0) return n;
    int offset = -1, bytes = -1;
    if (sscanf(buf, "%d %d", &offset, &bytes) != 2 || offset < 0 || offset > 0xffff) return -EINVAL;
    if (bytes < 1 || bytes > MAX_EEPROM_DATA) {
        pr_err("mwifiex: rdeeprom: %d bytes asked, at most %d\n", bytes, MAX_EEPROM_DATA);
        return -EINVAL;
    }
    saved_eeprom_offset = offset;
    saved_eeprom_count = bytes;
    return static_cast<ssize_t>(count);
}

ssize_t rdeeprom_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    auto* priv = static_cast<mwifiex_private*>(f->private_data);
    char* page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!page) return -ENOMEM;
    int len = 0;
    if (saved_eeprom_offset < 0) {
        len = scnprintf(page, PAGE_SIZE, "0");
    } else {
        u8 value[MAX_EEPROM_DATA];
        int bytes = saved_eeprom_count;
        if (mwifiex_eeprom_read(priv, static_cast<u16>(saved_eeprom_offset), static_cast<u16>(bytes), value)) {
            len = -EINVAL;
        } else {
            len = scnprintf(page, PAGE_SIZE, "%d %d ", saved_eeprom_offset, bytes);
            for (int i = 0; i < bytes; i++) len += scnprintf(page + len, PAGE_SIZE - len, "%d ", value[i]);
            len += scnprintf(page + len, PAGE_SIZE - len, "\n");
        }
    }
    ssize_t ret = len < 0 ? len : simple_read_from_buffer(ubuf, count, ppos, page, static_cast<size_t>(len));
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

const file_operations regrdwr_fops = {.llseek = no_llseek, .read = regrdwr_read, .write = regrdwr_write, .open = open_file};
const file_operations rdeeprom_fops = {.llseek = no_llseek, .read = rdeeprom_read, .write = rdeeprom_write, .open = open_file};

}  // namespace

int mwifiex_reg_write(mwifiex_private* priv, u32 type, u32 offset, u32 value) {
    if (type < 1 || type > 5) return -1;
    mwifiex_ds_reg_rw r = {type, offset, value};
    return mwifiex_send_cmd(priv, reg_commands[type - 1], FWACT_SET, 0, &r, true);
}

int mwifiex_reg_read(mwifiex_private* priv, u32 type, u32 offset, u32* value) {
    if (type < 1 || type > 5) return -1;
    mwifiex_ds_reg_rw r = {type, offset, 0};
    if (mwifiex_send_cmd(priv, reg_commands[type - 1], FWACT_GET, 0, &r, true)) return -1;
    *value = r.value;
    return 0;
}

int mwifiex_eeprom_read(mwifiex_private* priv, u16 offset, u16 bytes, u8* value) {
    mwifiex_ds_read_eeprom rd = {offset, bytes, {}};
    if (mwifiex_send_cmd(priv, FWCMD_EEPROM_ACCESS, FWACT_GET, 0, &rd, true)) return -1;
    memcpy(value, rd.value, MAX_EEPROM_DATA);
    return 0;
}

// {action, offset, value}: 32 bits for the MAC, 8 for the others.
int mwifiex_diag_prepare_cmd(u16 cmd_no, u16 action, void* data_buf, mwifiex_fw_cmd_header* cmd) {
    u8* b = cmd->params;
    memset(b, 0, 8);
    put_le16(b, action);
    if (cmd_no == FWCMD_EEPROM_ACCESS) {
        auto* rd = static_cast<mwifiex_ds_read_eeprom*>(data_buf);
        put_le16(b + 2, rd->offset);
        put_le16(b + 4, rd->byte_count);
        cmd->size = FW_CMD_HEADER_LEN + 7;
        return 0;
    }
    auto* r = static_cast<mwifiex_ds_reg_rw*>(data_buf);
    put_le16(b + 2, static_cast<u16>(r->offset));
    if (cmd_no == FWCMD_MAC_REG_ACCESS)
        put_le32(b + 4, r->value);
    else
        b[4] = static_cast<u8>(r->value);
    cmd->size = FW_CMD_HEADER_LEN + 8;
    return 0;
}

// The answer into the caller's record; an EEPROM answer of more bytes
// than asked (or than the response holds) is refused.
int mwifiex_diag_cmdresp(mwifiex_private* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp) {
    cmd_ctrl_node* node = priv->adapter->curr_cmd;
    void* rec = node ? node->data_buf : nullptr;
    const u8* b = resp->params;
    u32 have = resp->size > FW_CMD_HEADER_LEN ? resp->size - FW_CMD_HEADER_LEN : 0;
    if (!rec) return 0;
    if (cmd_no == FWCMD_EEPROM_ACCESS) {
        auto* rd = static_cast<mwifiex_ds_read_eeprom*>(rec);
        u16 n = have >= 6 ? get_le16(b + 4) : 0xffff;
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
    if (have < (cmd_no == FWCMD_MAC_REG_ACCESS ? 8u : 5u)) return -1;
    r->offset = get_le16(b + 2);
    r->value = cmd_no == FWCMD_MAC_REG_ACCESS ? get_le32(b + 4) : b[4];
    return 0;
}

void mwifiex_dev_debugfs_init(mwifiex_private* priv) {
    if (!mwifiex_dfs_dir) mwifiex_dfs_dir = debugfs_create_dir("mwifiex", nullptr);
    if (!mwifiex_dfs_dir || !priv->netdev) return;
    priv->dfs_dev_dir = debugfs_create_dir(priv->netdev->name, mwifiex_dfs_dir);
    if (!priv->dfs_dev_dir) return;
    if (debugfs_create_file("regrdwr", 0644, priv->dfs_dev_dir, priv, &regrdwr_fops))
        debugfs_create_file("rdeeprom", 0644, priv->dfs_dev_dir, priv, &rdeeprom_fops);
}

void mwifiex_dev_debugfs_remove(mwifiex_private* priv) {
    debugfs_remove_recursive(priv->dfs_dev_dir);
    priv->dfs_dev_dir = nullptr;
}
