/* ethtool takes only the rounding helper from here. */
#include <linux/const.h>
