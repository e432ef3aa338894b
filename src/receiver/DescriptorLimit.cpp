/*
 * Raises only the soft limit, which needs no privilege; on failure the old one stays.
 */
#include "receiver/DescriptorLimit.h"

#include <sys/resource.h>

void raiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
