/* The table of handlers per connection type. */
#include "or/mainloop/connection_handlers.h"

#include "or/mainloop/connection.h"
#include "or/or.h"

// Keeps one handler record per connection type in a table indexed by type number, filled by copy
// and read through borrowed pointers.
static connection_handlers_t handlers_by_type[CONN_TYPE_MAX_ + 1] = {};
static const connection_handlers_t no_handlers = {};

void connection_handlers_set(int conn_type, const connection_handlers_t *handlers)
{
    if (conn_type < 0 || conn_type > CONN_TYPE_MAX_)
        return;
    handlers_by_type[conn_type] = handlers ? *handlers : connection_handlers_t{};
}

const connection_handlers_t *connection_handlers_get(int conn_type)
{
    if (conn_type < 0 || conn_type > CONN_TYPE_MAX_)
        return &no_handlers;
    // Points into the table itself, so a later set for this type changes what an already held
    // pointer shows.
    return &handlers_by_type[conn_type];
}
