#pragma once

// Raises the process's soft limit of open descriptors to its hard limit: a
// night of guests' connections (each browser phone's peer holds a few, the
// page's server caps its connections below the limit) is not to end at the
// usual soft limit of 1024. Main thread, at start, before any other thread.
void raiseDescriptorLimit();
