/* The shared header compiles as plain C (its static assertions run here too). */
#include "vorlik_ioctl.h"

int VorlikIoctlHeaderBuildsAsC(void) { return (int)sizeof(VORLIK_DRIVER_INFO); }
