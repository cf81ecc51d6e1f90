/* ethtool takes only the rounding helper from here. */
#include "const.h"
