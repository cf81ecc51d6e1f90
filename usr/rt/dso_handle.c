/* The handle that C++ programs pass when they register the destructors of
 * their static objects. The box's programs are static, one object each, so
 * its value only has to be unique to the program; the compiler's own
 * start-up file, which would define it, is not linked. */
void *const __dso_handle = (void *)&__dso_handle;
