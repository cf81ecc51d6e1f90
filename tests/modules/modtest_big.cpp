// Test module of about 100 KiB of code and data with thousands of
// relocations: the load-time benchmark's subject.
#include <ulvek/module.h>
#include <ulvek/string.h>

namespace {

int cells[2048];

// Each instance is a function of its own with HI16/LO16 pairs against the
// table and a call through a long jump.
template <int N>
[[gnu::noinline]] int step(int x) {
    cells[N % 2048] += x * (N | 1);
    return static_cast<int>(strlen("step")) + cells[(N * 7) % 2048];
}

template <int Base, int... I>
struct steps {
    static constexpr int (*table[])(int) = {&step<Base + I>...};
};

template <int Base>
struct block : steps<Base, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                     24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                     48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63> {};

template <int B>
int run_block(int x) {
    for (auto fn : block<B>::table) x += fn(x);
    return x;
}

int __init modtest_big_init() {
    int x = 1;
    x = run_block<0>(x) + run_block<64>(x) + run_block<128>(x) + run_block<192>(x) + run_block<256>(x) +
        run_block<320>(x) + run_block<384>(x) + run_block<448>(x) + run_block<512>(x) + run_block<576>(x);
    cells[0] = x;
    return 0;
}

void modtest_big_exit() {}

}  // namespace

module_init(modtest_big_init);
module_exit(modtest_big_exit);
