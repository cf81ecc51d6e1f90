# The locking group again with both thread processors in small random
# quanta: exact totals must survive any interleaving.
foreach(seed 5 23 101)
  ulvek_ktest_run(NAME ktest.kernel-locking.random-${seed} GROUP kernel-locking
    SIM_ARGS --interleave random --seed ${seed} --quantum 8)
endforeach()
