// Board command-line options: values that set the config, and bad ones
// that must come back as clear errors.
#include <gtest/gtest.h>

#include "soc/options.h"

namespace sim {
namespace {

// Puts the config first and passes a fresh string on each call, so the text copied to `error`
// belongs to this call alone. The copy is made on success as well as on refusal, and a test that
// only needs the result can leave `error` out.
bool parse(BoardConfig& cfg, const std::string& name, const std::string& value,
           std::string* error = nullptr) {
    std::string e;
    bool ok = parse_board_option(name, value, cfg, e);
    if (error) *error = e;
    return ok;
}

TEST(BoardOptions, GoodValuesSetTheConfig) {
    BoardConfig cfg;
    EXPECT_TRUE(parse(cfg, "env", "ETH0_HWADDR=00:10:18:ab:cd:ef"));
    EXPECT_TRUE(parse(cfg, "env", "EMPTY="));
    EXPECT_TRUE(parse(cfg, "env", "OPTS=a=b"));  // split at the first '='
    EXPECT_TRUE(parse(cfg, "ram", "256"));
    EXPECT_TRUE(parse(cfg, "chip", "0x73580010"));
    EXPECT_TRUE(parse(cfg, "uart1", "/tmp/uart1.log"));
    EXPECT_TRUE(parse(cfg, "uart0", "none"));
    EXPECT_TRUE(parse(cfg, "uart2", "pty,rate=20000,flow=rts"));
    EXPECT_TRUE(parse(cfg, "no-firmware", ""));
    EXPECT_TRUE(parse(cfg, "reboot-on-reset", ""));
    EXPECT_TRUE(parse(cfg, "usb-bt", "unix=/tmp/bt,loss=0.5,seed=3,settle=30"));
    // Only the "unix=" prefix is taken off; the path and the settings after it stay together as
    // one unsplit string in the list.
    ASSERT_EQ(cfg.usb.bt.size(), 1u);
    EXPECT_EQ(cfg.usb.bt[0], "/tmp/bt,loss=0.5,seed=3,settle=30");
    EXPECT_EQ(cfg.env["ETH0_HWADDR"], "00:10:18:ab:cd:ef");
    EXPECT_EQ(cfg.env["EMPTY"], "");
    EXPECT_EQ(cfg.env["OPTS"], "a=b");
    EXPECT_EQ(cfg.dram0_mb, 256u);
    EXPECT_EQ(cfg.chip_id, 0x73580010u);
    EXPECT_EQ(cfg.uart[0], "none");
    EXPECT_EQ(cfg.uart[1], "/tmp/uart1.log");
    // A value with no settings after the name leaves the rate at 0 and the flow at Wait. For uart2
    // the name ends at the first comma, so "pty,rate=20000,flow=rts" gives the sink "pty", and the
    // rest lands in uart_input[2].
    EXPECT_EQ(cfg.uart_input[1].rate, 0u);
    EXPECT_EQ(cfg.uart_input[1].flow, UartFlow::Wait);
    EXPECT_EQ(cfg.uart[2], "pty");
    EXPECT_EQ(cfg.uart_input[2].rate, 20000u);
    EXPECT_EQ(cfg.uart_input[2].flow, UartFlow::Rts);
    EXPECT_FALSE(cfg.firmware);
    EXPECT_TRUE(cfg.reboot_on_reset);

    // The 0x prefix is optional and the digits are read as hex either way. A second config keeps
    // the chip value set above from passing for this one.
    BoardConfig hex;
    EXPECT_TRUE(parse(hex, "chip", "7362000a"));
    EXPECT_EQ(hex.chip_id, 0x7362000Au);
}

TEST(BoardOptions, FlashOptions) {
    BoardConfig cfg;
    // Only the final ",snapshot" is a setting; commas before it belong to the file name.
    EXPECT_TRUE(parse(cfg, "nand", "img,with,commas.bin,snapshot"));
    EXPECT_EQ(cfg.nand_file, "img,with,commas.bin");
    EXPECT_TRUE(cfg.nand_snapshot);
    // Parsed into the same config on purpose: naming a file without the suffix must also clear the
    // snapshot flag left by the previous value.
    EXPECT_TRUE(parse(cfg, "nand", "flash.img"));
    EXPECT_EQ(cfg.nand_file, "flash.img");
    EXPECT_FALSE(cfg.nand_snapshot);
    EXPECT_TRUE(parse(cfg, "nand-flips", "42,1e-5"));
    EXPECT_EQ(cfg.nand_flip_seed, 42u);
    EXPECT_DOUBLE_EQ(cfg.nand_flip_rate, 1e-5);
    // Each entry is page:byte:bit, separated by commas. Byte 2050 lies beyond the 2048 data bytes
    // of a page, so spare bytes can be named too. Bits run to 7: "1:2:8" is among the refused
    // values further down.
    EXPECT_TRUE(parse(cfg, "nand-flip", "7:2050:3,8:0:0"));
    ASSERT_EQ(cfg.nand_flip_bits.size(), 2u);
    EXPECT_EQ(cfg.nand_flip_bits[0].byte, 2050u);
    EXPECT_EQ(cfg.nand_flip_bits[1].page, 8u);
    EXPECT_EQ(cfg.nand_mib, 256u);
    EXPECT_TRUE(parse(cfg, "nand-size", "2048"));
    EXPECT_EQ(cfg.nand_mib, 2048u);
    for (const char* bad : {"300", "4096", "0", "1g"}) EXPECT_FALSE(parse(cfg, "nand-size", bad)) << bad;
    // A refused size leaves the last good one in place.
    EXPECT_EQ(cfg.nand_mib, 2048u);
    EXPECT_TRUE(parse(cfg, "nand-bad", "3,2047"));
    EXPECT_EQ(cfg.nand_bad_blocks.size(), 2u);
    EXPECT_TRUE(parse(cfg, "power-cut", "ops=12"));
    EXPECT_EQ(cfg.power_cut_ops, 12u);
    // With no seed given the config holds 1.
    EXPECT_EQ(cfg.power_cut_seed, 1u);
    EXPECT_TRUE(parse(cfg, "power-cut", "ops=5,seed=99"));
    EXPECT_EQ(cfg.power_cut_seed, 99u);
}

TEST(BoardOptions, AppendBuildsTheKernelCommandLine) {
    BoardConfig cfg;
    EXPECT_TRUE(parse(cfg, "append", "lpj=100000"));
    EXPECT_EQ(cfg.env["BOOT_FLAGS"], "lpj=100000");
    // Later pieces are joined with one space, while the first went in without a leading one.
    EXPECT_TRUE(parse(cfg, "append", "bmem=0"));
    EXPECT_EQ(cfg.env["BOOT_FLAGS"], "lpj=100000 bmem=0");
    // Setting the variable through env replaces what append had gathered, and the next append
    // continues from the new text.
    EXPECT_TRUE(parse(cfg, "env", "BOOT_FLAGS=console=ttyS1"));
    EXPECT_TRUE(parse(cfg, "append", "init=/bin/sh"));
    EXPECT_EQ(cfg.env["BOOT_FLAGS"], "console=ttyS1 init=/bin/sh");
    std::string error;
    // The 26 characters already there, a space and these 4090 would make 4117, which is too long.
    EXPECT_FALSE(parse(cfg, "append", std::string(4090, 'x'), &error));
    EXPECT_EQ(cfg.env["BOOT_FLAGS"], "console=ttyS1 init=/bin/sh");  // unchanged
}

TEST(BoardOptions, RamSizesTheChipCanHave) {
    for (const char* ok : {"16", "32", "64", "128", "256", "512", "768", "1024", "1280", "2048"}) {
        BoardConfig cfg;
        EXPECT_TRUE(parse(cfg, "ram", ok)) << ok;
    }
    // Besides sizes that don't fit, these cover an empty value, a unit suffix, a sign and a number
    // too large for 64 bits.
    for (const char* bad : {"0", "8", "48", "100", "384", "1100", "2304", "", "256M", "-256",
                            "99999999999999999999"}) {
        BoardConfig cfg;
        std::string error;
        EXPECT_FALSE(parse(cfg, "ram", bad, &error)) << bad;
        // The caller names the option: the message must not name it again.
        EXPECT_FALSE(error.empty()) << bad;
        EXPECT_EQ(error.find("--"), std::string::npos) << error;
        // 512 is what an untouched config holds, so the refused value changed nothing.
        EXPECT_EQ(cfg.dram0_mb, 512u);
    }
}

TEST(BoardOptions, BadValuesAreRefusedWithAMessage) {
    struct Case { const char* name; const char* value; };
    // Flags such as no-firmware refuse any value, and a setting with no name before it, as in
    // ",rate=10" or ",snapshot", is refused as well. "123456789" has nine hex digits, one more
    // than a 32-bit id can hold.
    for (Case c : {Case{"env", "NOEQUALS"}, {"env", "=value"}, {"env", ""},
                   {"chip", ""}, {"chip", "0x"}, {"chip", "123456789"}, {"chip", "xyz"},
                   {"chip", "-1"}, {"uart0", ""}, {"uart2", ""}, {"uart1", ",rate=10"},
                   {"uart1", "stdio,rate=0"}, {"uart1", "stdio,rate=x"}, {"uart1", "stdio,flow=xon"},
                   {"no-firmware", "yes"}, {"reboot-on-reset", "1"}, {"nand", ""}, {"nand", ",snapshot"},
                   {"nand-flips", "1"}, {"nand-flips", "x,0.1"}, {"nand-flips", "1,2"}, {"nand-flips", "1,-1"},
                   {"nand-flip", "1:2"}, {"nand-flip", "1:2:8"}, {"nand-flip", "1:2:3,"}, {"nand-bad", "x"},
                   {"power-cut", "3"}, {"power-cut", "ops=0"}, {"power-cut", "ops=2,seed"},
                   {"nand-test-port", "1"}, {"nand-onfi", ""}, {"nand-onfi", "onfi"},
                   {"usb-bt", "unix=/tmp/bt,settle=0"}, {"usb-bt", "unix=/tmp/bt,settle=x"},
                   {"usb-bt", "unix=/tmp/bt,settle=10001"}, {"usb-bt", "unix=/tmp/bt,loss=2"}}) {
        BoardConfig cfg;
        std::string error;
        EXPECT_FALSE(parse(cfg, c.name, c.value, &error)) << c.name << " " << c.value;
        EXPECT_FALSE(error.empty());
        // That text is kept for names that aren't board options. Ruling it out shows that the
        // value was refused, and that a misspelt name in the table can't pass as a bad value.
        EXPECT_NE(error, "unknown option");
    }
}

TEST(BoardOptions, OtherNamesAreNotBoardOptions) {
    BoardConfig cfg;
    std::string error;
    // Names are matched without their dashes, so "--env" is as unknown as "uart3", one past the
    // last serial line.
    for (const char* name : {"timeout", "trace", "--env", "uart3", ""}) {
        EXPECT_FALSE(parse(cfg, name, "x", &error));
        EXPECT_EQ(error, "unknown option");
        EXPECT_EQ(board_option_arity(name), -1);
    }
    // The arity is the number of values an option takes: 1 for env, 0 for a flag, and -1 for a
    // name that isn't known.
    EXPECT_EQ(board_option_arity("env"), 1);
    EXPECT_EQ(board_option_arity("no-firmware"), 0);
    std::string help = board_options_help();
    for (const char* opt : {"--env", "--append", "--no-firmware", "--ram", "--chip", "--uart0",
                            "--uart1", "--uart2", "--reboot-on-reset", "--nand", "--nand-flips",
                            "--power-cut"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace sim
