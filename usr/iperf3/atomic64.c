/*
 * 64-bit atomic operations for iperf3's shared byte counters.
 *
 * The box's core has no 64-bit load-linked/store-conditional, so the
 * compiler turns atomic operations on 64-bit objects into calls that the
 * toolchain's atomic library would answer; that library is built for a
 * newer instruction set than the box runs. These few answer the calls
 * iperf3 makes, each under one short spinlock taken with the 32-bit
 * operations the core does have. A holder that is preempted is waited out
 * by yielding rather than spinning through the waiter's whole time slice.
 */
#include <sched.h>
#include <stdbool.h>
#include <stdint.h>

static int lock;

static void take(void)
{
	while (__atomic_exchange_n(&lock, 1, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(&lock, __ATOMIC_RELAXED))
			sched_yield();
}

static void give(void)
{
	__atomic_store_n(&lock, 0, __ATOMIC_RELEASE);
}

uint64_t __atomic_load_8(const volatile void *p, int order)
{
	(void)order;
	take();
	uint64_t v = *(const volatile uint64_t *)p;
	give();
	return v;
}

void __atomic_store_8(volatile void *p, uint64_t v, int order)
{
	(void)order;
	take();
	*(volatile uint64_t *)p = v;
	give();
}

uint64_t __atomic_exchange_8(volatile void *p, uint64_t v, int order)
{
	(void)order;
	take();
	uint64_t old = *(volatile uint64_t *)p;
	*(volatile uint64_t *)p = v;
	give();
	return old;
}

bool __atomic_compare_exchange_8(volatile void *p, void *expected, uint64_t desired, bool weak,
				 int success, int failure)
{
	(void)weak, (void)success, (void)failure;
	take();
	uint64_t cur = *(volatile uint64_t *)p;
	bool same = cur == *(uint64_t *)expected;
	if (same)
		*(volatile uint64_t *)p = desired;
	else
		*(uint64_t *)expected = cur;
	give();
	return same;
}

uint64_t __atomic_fetch_add_8(volatile void *p, uint64_t v, int order)
{
	(void)order;
	take();
	uint64_t old = *(volatile uint64_t *)p;
	*(volatile uint64_t *)p = old + v;
	give();
	return old;
}

uint64_t __atomic_fetch_sub_8(volatile void *p, uint64_t v, int order)
{
	(void)order;
	take();
	uint64_t old = *(volatile uint64_t *)p;
	*(volatile uint64_t *)p = old - v;
	give();
	return old;
}
