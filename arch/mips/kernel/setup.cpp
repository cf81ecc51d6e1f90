// The architecture's part of start-up.
#include <asm/setup.h>
#include <ulvek/brcmstb.h>
#include <ulvek/init.h>
#include <ulvek/start.h>
#include <ulvek/string.h>

namespace {
__initconst const char builtin_cmdline[COMMAND_LINE_SIZE] =
    "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=192M@64M console=ttyS0,115200n8";
__initdata char command_line[COMMAND_LINE_SIZE];
}  // namespace

void __init setup_arch(char** cmdline_p) {
    prom_init();
    plat_mem_setup();

    // The built-in default comes first; the firmware's options follow it, so
    // an option the firmware gives is seen after the default one.
    strlcpy(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
    strlcat(boot_command_line, " ", COMMAND_LINE_SIZE);
    strlcat(boot_command_line, arcs_cmdline, COMMAND_LINE_SIZE);
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;

    parse_early_param();
}
