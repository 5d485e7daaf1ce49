/* A C11 host's view of the header: compiled for the 32-bit target, its
 * _Static_asserts pin every record's layout as the C++ ones do. */
#include "plx/plx_core.h"

int plx_header_c11_check(void) { return (int)sizeof(NotifyRecord); }
