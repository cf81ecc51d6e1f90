# Builds the flash tools of mtd-utils for the box, out of tree, from the
# Debian source package (the fetched tree is only read). The package's own
# build needs autotools and a configure run; the tools the box carries need
# neither, so their sources are listed here as the package's makefile
# fragments list them.
#
#   make -f usr/mtd-utils.mk SRC=DIR O=DIR CC=ulvek-cc AR=mipsel-...-ar [-j N]
#        [TOOLS="..."] [DEPS="the C library and headers: a change rebuilds all"]
#
# The results are O/bin/<tool>, static and stripped like busybox.

SRC ?= $(error SRC: the unpacked mtd-utils source)
O   ?= $(error O: the build folder)
CC  ?= cc
AR  ?= ar
DEPS ?=

# Paths are mapped to fixed names so that the binaries do not depend on
# where the trees are.
CFLAGS := -O2 -std=gnu99 -D_GNU_SOURCE -w -I$(SRC)/include -include $(O)/config.h \
          -ffile-prefix-map=$(SRC)=mtd-utils -ffile-prefix-map=$(O)=.

LIBMTD_SRC := lib/libmtd.c lib/libfec.c lib/common.c lib/libcrc32.c lib/libmtd_legacy.c \
              lib/execinfo.c
LIBUBI_SRC := lib/libubi.c lib/libubigen.c lib/libscan.c

# Each tool and its source (the libraries are linked into every one); TOOLS
# picks some (usr/CMakeLists.txt names the box's), all by default.
src_mtdinfo       := ubi-utils/mtdinfo.c
src_flash_erase   := misc-utils/flash_erase.c
src_nanddump      := nand-utils/nanddump.c
src_nandwrite     := nand-utils/nandwrite.c
src_nandtest      := nand-utils/nandtest.c
src_nandflipbits  := nand-utils/nandflipbits.c
src_mtd_debug     := misc-utils/mtd_debug.c
src_flash_lock    := misc-utils/flash_lock.c
src_flash_unlock  := misc-utils/flash_unlock.c
src_flashcp       := misc-utils/flashcp.c
src_mtdpart       := misc-utils/mtdpart.c
src_flash_otp_info := misc-utils/flash_otp_info.c
src_flash_otp_dump := misc-utils/flash_otp_dump.c
src_ubiattach     := ubi-utils/ubiattach.c
src_ubidetach     := ubi-utils/ubidetach.c
src_ubimkvol      := ubi-utils/ubimkvol.c
src_ubirmvol      := ubi-utils/ubirmvol.c
src_ubirsvol      := ubi-utils/ubirsvol.c
src_ubiupdatevol  := ubi-utils/ubiupdatevol.c
src_ubinfo        := ubi-utils/ubinfo.c
src_ubiformat     := ubi-utils/ubiformat.c
src_ubirename     := ubi-utils/ubirename.c
src_ubicrc32      := ubi-utils/ubicrc32.c
src_ubiscan       := ubi-utils/ubiscan.c

TOOLS ?= $(sort $(patsubst src_%,%,$(filter src_%,$(.VARIABLES))))

obj = $(patsubst %.c,$(O)/obj/%.o,$(1))

all: $(addprefix $(O)/bin/,$(TOOLS))

# What the package's configure would have written; only the version is read.
$(O)/config.h: $(SRC)/debian/changelog
	@mkdir -p $(O)
	v=$$(head -n1 $< | sed -e 's/^[^ ]* [(]//' -e 's/[)].*//' -e 's/^[0-9]*://' -e 's/-[^-]*$$//') && \
	printf '#define VERSION "%s"\n#define PACKAGE_VERSION VERSION\n' "$$v" >$@.tmp
	mv $@.tmp $@

$(O)/obj/%.o: $(SRC)/%.c $(O)/config.h $(DEPS)
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS) -MD -MF $@.d -c $< -o $@

$(O)/libmtd.a: $(call obj,$(LIBMTD_SRC))
	rm -f $@ && $(AR) rcD $@ $^
$(O)/libubi.a: $(call obj,$(LIBUBI_SRC))
	rm -f $@ && $(AR) rcD $@ $^

define tool_rule
$(O)/bin/$(1): $(call obj,$(src_$(1))) $(O)/libubi.a $(O)/libmtd.a
	@mkdir -p $(O)/bin
	$(CC) -s -o $$@ $$^
endef
$(foreach t,$(TOOLS),$(eval $(call tool_rule,$(t))))

-include $(wildcard $(O)/obj/*/*.o.d)
.PHONY: all
