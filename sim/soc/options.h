// Command-line options of the board (chip, memory, firmware, serial lines).
// The machine's main passes every option it does not know itself here.
#pragma once

#include <cstdint>
#include <string>

#include "soc/board.h"

namespace sim {

// `name` without the leading dashes. Returns false with `error` filled for a
// bad value, or with "unknown option" when `name` is not a board option.
bool parse_board_option(const std::string& name, const std::string& value, BoardConfig& cfg,
                        std::string& error);

// 1 if the option takes a value, 0 if it is a flag, kOptionalValue if a
// value may follow as --name=VALUE, -1 if it is not ours.
constexpr int kOptionalValue = 2;
int board_option_arity(const std::string& name);

const char* board_options_help();

// Shared with Board::validate.
bool valid_dram0_mb(uint32_t mb, std::string& error);
bool valid_env_entry(const std::string& name, const std::string& value, std::string& error);

}  // namespace sim
