// The box's C++ runtime at work in a static program: exceptions unwound
// through frames with cleanups (found through the frame-header table the
// C library's walk of the loaded objects reports), caught by base class,
// rethrown and carried in an exception_ptr; one thrown by the library
// itself; a static object's destructor at exit; streams formatting numbers;
// the clocks' finer steps (a 20 ms sleep measured by them).
// Prints one line per check and exits non-zero when one failed.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

static int failed;
static void check(const char *what, bool ok)
{
	std::printf("cxxrt: %s %s\n", ok ? "ok" : "FAILED", what);
	failed += !ok;
}

struct Guard {
	int &count;
	explicit Guard(int &c) : count(c) {}
	~Guard() { count++; }
};

struct Parting {
	~Parting() { std::printf("cxxrt: static object destroyed\n"); }
} parting;

[[gnu::noinline]] static int deep(int n, int &cleanups)
{
	Guard g(cleanups);
	if (n == 0)
		throw std::runtime_error("bottom reached");
	return deep(n - 1, cleanups) + 1;
}

int main()
{
	int cleanups = 0;
	std::string caught;
	try {
		deep(5, cleanups);
	} catch (const std::exception &e) {
		caught = e.what();
	}
	check("thrown through six frames and caught by base class", caught == "bottom reached");
	check("every frame's cleanup ran", cleanups == 6);

	std::exception_ptr kept;
	try {
		try {
			throw 42;
		} catch (...) {
			kept = std::current_exception();
			throw;
		}
	} catch (int v) {
		check("rethrown", v == 42);
	}
	try {
		std::rethrow_exception(kept);
	} catch (int v) {
		check("carried in an exception_ptr", v == 42);
	}

	std::vector<int> v(3);
	bool range = false;
	try {
		v.at(7) = 1;
	} catch (const std::out_of_range &) {
		range = true;
	}
	check("library's own exception", range);

	std::map<std::string, double> m{{"pi", 3.25}, {"e", 2.5}};
	std::ostringstream s;
	s << m["pi"] + m["e"] << ' ' << std::hex << 255;
	check("streams format numbers", s.str() == "5.75 ff");

	// Event loops time their zero-delay timers with these clocks: one that
	// steps by whole seconds holds such a timer back for up to a second.
	using namespace std::chrono;
	auto t0 = steady_clock::now();
	auto w0 = system_clock::now();
	std::this_thread::sleep_for(milliseconds(20));
	auto slept = duration_cast<milliseconds>(steady_clock::now() - t0).count();
	auto wall = duration_cast<milliseconds>(system_clock::now() - w0).count();
	check("steady clock measures a 20 ms sleep", slept >= 20 && slept < 500);
	check("system clock measures a 20 ms sleep", wall >= 15 && wall < 500);
	return failed ? 1 : 0;
}
