// UDF extended attributes: the area at the start of a file entry's
// variable part, opened by its header descriptor and holding three
// sections (attributes of the standard types, then implementation-use,
// then application-use ones). Finding one attribute by type and subtype,
// and making room for a new one in front of the sections it precedes.
#include <ulvek/string.h>

#include "udf.h"

namespace {

constexpr u32 EA_HEADER = 24;
constexpr u32 EA_HEAD = 12;  // type, subtype, reserved, length
constexpr u32 SECTION_NONE = 0xFFFFFFFF;
constexpr u32 IMPL_TYPES = 2048, APP_TYPES = 65536;

// The header opens this entry's area: its tag names the area's own block.
// A section location that points into the header is damage, not a section.
bool header_ok(const udf_inode* ui) {
    const u8* ea = ui->ext_area;
    if (ui->ea_len < EA_HEADER || le16(ea + TAG_IDENT) != TAG_EAHD || le32(ea + TAG_LOCATION) != ui->icb_loc.block)
        return false;
    return le32(ea + 16) >= EA_HEADER && le32(ea + 20) >= EA_HEADER;
}

// Where the section holding attributes of `type` starts (ea_len or beyond
// when it is empty).
u32 section_start(const u8* ea, u32 type) {
    return type < IMPL_TYPES ? EA_HEADER : type < APP_TYPES ? le32(ea + 16) : le32(ea + 20);
}

}  // namespace

u8* udf_get_extendedattr(inode* i, u32 type, u8 subtype) {
    udf_inode* ui = UDF_I(i);
    if (!ui->ea_len || !header_ok(ui)) return nullptr;
    u8* ea = ui->ext_area;
    u32 end = ui->ea_len;
    for (u32 off = section_start(ea, type); off < end;) {
        if (end - off < EA_HEAD) return nullptr;
        u32 len = le32(ea + off + 8);
        // A length of 0 would stand still; one past the area reads beyond it.
        if (!len || len > end - off) return nullptr;
        if (le32(ea + off) == type && ea[off + 4] == subtype) return ea + off;
        off += len;
    }
    return nullptr;
}

u8* udf_add_extendedattr(inode* i, u32 size, u32 type, u8 loc) {
    udf_inode* ui = UDF_I(i);
    super_block* sb = i->i_sb;
    u32 bs = static_cast<u32>(sb->s_blocksize);
    u32 need = size + (ui->ea_len ? 0 : EA_HEADER);
    u32 used = udf_data_start(ui) + ui->ad_len;
    if (!(loc & 1) || used > bs || bs - used < need) return nullptr;
    if (ui->ea_len && !header_ok(ui)) return nullptr;
    u8* ea = ui->ext_area;
    // The descriptors (or in-entry data) follow the attributes.
    memmove(ea + ui->ea_len + need, ea + ui->ea_len, ui->ad_len);
    if (!ui->ea_len) {
        memset(ea, 0, EA_HEADER);
        udf_new_tag(ea, TAG_EAHD, udf_tag_version(sb), UDF_SB(sb)->fsd_serial, ui->icb_loc.block, EA_HEADER);
        put32(ea + 16, SECTION_NONE);
        put32(ea + 20, SECTION_NONE);
        ui->ea_len = EA_HEADER;
    }
    // The sections that follow the new attribute's kind move up by its size;
    // it takes the place where the first of them began.
    u32 place = ui->ea_len;
    const struct {
        unsigned field;
        bool follows;
    } sections[] = {{16, type < IMPL_TYPES}, {20, type < APP_TYPES}};
    for (const auto& sec : sections) {
        u32 at = le32(ea + sec.field);
        if (!sec.follows || at >= ui->ea_len) continue;
        place = min(place, at);
        put32(ea + sec.field, at + size);
    }
    // A first attribute of an empty implementation- or application-use
    // section opens it: left unmarked it would be found in neither.
    if (type >= IMPL_TYPES) {
        unsigned own = type < APP_TYPES ? 16 : 20;
        if (le32(ea + own) >= ui->ea_len) put32(ea + own, place);
    }
    memmove(ea + place + size, ea + place, ui->ea_len - place);
    memset(ea + place, 0, size);
    udf_update_tag(ea, EA_HEADER);
    ui->ea_len += size;
    return ea + place;
}
