// What the test module modtest_base exports to the modules built on it.
#pragma once

extern "C" {
// count (a parameter) plus x.
int modtest_base_add(int x);
extern int modtest_base_calls;
}
