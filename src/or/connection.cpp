#include "or/connection.h"

/* interim: no connection is ever made yet, so the sweep has nothing to free. */
void connection_free_all(void) {}
