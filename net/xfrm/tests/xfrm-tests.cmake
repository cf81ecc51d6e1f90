# IPsec core costs: output route lookups against the policy count and one
# datagram through the test transformation each way (figures only).
ulvek_ktest_run(NAME ktest.net-xfrm.bench GROUP net-xfrm.bench_xfrm)
