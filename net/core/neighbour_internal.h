// What the neighbour cache's files share among themselves.
#pragma once

#include <net/neighbour.h>

// /proc/net/stat/<table id>.
void* neigh_stat_file_create(neigh_table* tbl);
void neigh_stat_file_remove(neigh_table* tbl);
