#include "or/transports.h"

/* interim: no transport or proxy is ever configured yet, so there is nothing to free. */
void pt_free_all(void) {}
