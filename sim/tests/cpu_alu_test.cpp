#include "cpu_harness.h"

namespace sim::test {
namespace {

class Alu : public MachineTest {};

TEST_F(Alu, AddsAndExits) {
    boot(R"(
        li $t0, 40
        addiu $t1, $t0, 2
        exit 7
    )");
    EXPECT_EQ(run(), 7);
    EXPECT_EQ(reg(t1), 42u);
}

}  // namespace
}  // namespace sim::test
