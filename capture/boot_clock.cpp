/*
 * Reports seconds since boot, suspended time included, as one double.
 */
#include "capture/services.h"

#include <ctime>

namespace capture {

double BootClock::uptime()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}
