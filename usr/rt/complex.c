/* Complex multiplication and division with the infinity and NaN recovery
 * that C's annex on IEC 60559 complex arithmetic asks for. */
#include "rt.h"

#define isnan(x) __builtin_isnan(x)
#define isinf(x) __builtin_isinf(x)
#define copysign(x, y) __builtin_copysign(x, y)

/* An infinite part becomes +-1, a finite one +-0 (keeping signs); NaNs in
 * the other operand become +-0 so that the recomputation gives infinities. */
static double unit_if_inf(double x)
{
	return copysign(isinf(x) ? 1.0 : 0.0, x);
}

static double zero_if_nan(double x)
{
	return isnan(x) ? copysign(0.0, x) : x;
}

double _Complex __muldc3(double a, double b, double c, double d)
{
	double ac = a * c, bd = b * d, ad = a * d, bc = b * c;
	double x = ac - bd, y = ad + bc;
	double _Complex z;

	if (isnan(x) && isnan(y)) {
		int again = 0;
		if (isinf(a) || isinf(b)) {
			a = unit_if_inf(a);
			b = unit_if_inf(b);
			c = zero_if_nan(c);
			d = zero_if_nan(d);
			again = 1;
		}
		if (isinf(c) || isinf(d)) {
			c = unit_if_inf(c);
			d = unit_if_inf(d);
			a = zero_if_nan(a);
			b = zero_if_nan(b);
			again = 1;
		}
		if (!again && (isinf(ac) || isinf(bd) || isinf(ad) || isinf(bc))) {
			a = zero_if_nan(a);
			b = zero_if_nan(b);
			c = zero_if_nan(c);
			d = zero_if_nan(d);
			again = 1;
		}
		if (again) {
			x = __builtin_inf() * (a * c - b * d);
			y = __builtin_inf() * (a * d + b * c);
		}
	}
	__real__ z = x;
	__imag__ z = y;
	return z;
}

/* Scales the divisor by a power of two first, so that c*c + d*d neither
 * overflows nor underflows for representable operands. */
double _Complex __divdc3(double a, double b, double c, double d)
{
	double m = __builtin_fabs(c) > __builtin_fabs(d) ? __builtin_fabs(c) : __builtin_fabs(d);
	int e = 0;
	double _Complex z;
	double x, y;

	if (m == m && m != 0 && !isinf(m)) {
		e = __builtin_ilogb(m);
		c = __builtin_scalbn(c, -e);
		d = __builtin_scalbn(d, -e);
	}
	double den = c * c + d * d;
	x = __builtin_scalbn((a * c + b * d) / den, -e);
	y = __builtin_scalbn((b * c - a * d) / den, -e);

	if (isnan(x) && isnan(y)) {
		if (den == 0 && (!isnan(a) || !isnan(b))) {
			x = copysign(__builtin_inf(), c) * a;
			y = copysign(__builtin_inf(), c) * b;
		} else if ((isinf(a) || isinf(b)) && !isinf(c) && !isnan(c) &&
			   !isinf(d) && !isnan(d)) {
			a = unit_if_inf(a);
			b = unit_if_inf(b);
			x = __builtin_inf() * (a * c + b * d);
			y = __builtin_inf() * (b * c - a * d);
		} else if (isinf(m) && !isinf(a) && !isnan(a) && !isinf(b) && !isnan(b)) {
			c = unit_if_inf(c);
			d = unit_if_inf(d);
			x = 0.0 * (a * c + b * d);
			y = 0.0 * (b * c - a * d);
		}
	}
	__real__ z = x;
	__imag__ z = y;
	return z;
}

/* Single precision goes through double: the float products are exact there
 * and the wider range avoids intermediate overflow. */
static float _Complex narrow(double _Complex w)
{
	float _Complex z;
	__real__ z = (float)__real__ w;
	__imag__ z = (float)__imag__ w;
	return z;
}

float _Complex __mulsc3(float a, float b, float c, float d)
{
	return narrow(__muldc3(a, b, c, d));
}

float _Complex __divsc3(float a, float b, float c, float d)
{
	return narrow(__divdc3(a, b, c, d));
}
